#include "SubscriberWait.h"

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

namespace {

using tools::SubscriberWait;
using tools::WaitRule;
using Result = SubscriberWait::Result;
using std::chrono::milliseconds;

PeerEvent reader(const std::string& who, const std::string& topic, const std::string& guid = "01.0f|0.0.1.4",
                 PeerEvent::Kind kind = PeerEvent::Kind::ReaderFound) {
    PeerEvent e{kind, who, guid, topic, "varnel::Message", ""};
    return e;
}

// A generous deadline for the waits that must end Ready, a short one for those that must not.
const auto kGenerous = std::chrono::seconds(60);
const auto kShort = milliseconds(50);

// No settle time: these tests are about the readers, and wait for a settle only where it is the subject.
WaitRule quick(std::vector<std::string> wait_for = {}, size_t subscribers = 0) {
    WaitRule rule;
    rule.wait_for = std::move(wait_for);
    rule.subscribers = subscribers;
    rule.round = milliseconds(0);
    rule.settle = milliseconds(0);
    return rule;
}

class SubscriberWaitTest : public ::testing::Test {
protected:
    // What the writer has matched, per topic, as the test sets it.
    SubscriberWait::MatchedCount matched() {
        // Looking up an unset topic inserts a zero. The values are atomic but the map is not, so a
        // topic has to be in place before two threads use it. The function holds the fixture's
        // pointer and must not outlive it.
        return [this](const std::string& topic) { return counts[topic].load(); };
    }
    Result wait_for(SubscriberWait& w, std::chrono::milliseconds d) {
        return w.wait(SubscriberWait::Clock::now() + d, matched());
    }

    tools::StopSignal stop;
    std::map<std::string, std::atomic<size_t>> counts;
};

TEST_F(SubscriberWaitTest, ReadyOnceEveryTopicHasAReaderTheWriterMatched) {
    counts["Command"] = 0;
    counts["Telemetry"] = 0;
    SubscriberWait wait({"Command", "Telemetry"}, stop, quick());
    wait.on_peer(reader("AD_Hardware_Service", "Command"));
    counts["Command"] = 1;
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
    EXPECT_EQ(wait.missing(matched()), std::vector<std::string>{"Telemetry"});
    wait.on_peer(reader("AD_Hardware_Service", "Telemetry", "01.0f|0.0.2.4"));
    counts["Telemetry"] = 1;
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
    EXPECT_TRUE(wait.missing(matched()).empty());
    EXPECT_EQ(wait.readers(), "'AD_Hardware_Service' (Command, Telemetry)");
}

TEST_F(SubscriberWaitTest, AFoundReaderCountsOnceTheWriterHasMatchedItAndEveryOtherFound) {
    counts["Command"] = 0;
    SubscriberWait wait({"Command"}, stop, quick());
    wait.on_peer(reader("a", "Command", "01|1"));
    wait.on_peer(reader("b", "Command", "02|1"));
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut) << "found, but not matched";
    counts["Command"] = 1;
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut) << "one of two found readers matched";
    // The match comes later, from another thread, with nothing else to wake the waiter.
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(30));
        counts["Command"] = 2;
    });
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
    later.join();
}

TEST_F(SubscriberWaitTest, OtherEventsTopicsAndReadersThatCannotMatchDoNotCount) {
    counts["Command"] = 5;  // matches of readers never announced do not make a topic ready
    SubscriberWait wait({"Command"}, stop, quick());
    wait.on_peer(reader("x", "Telemetry"));
    wait.on_peer({PeerEvent::Kind::WriterFound, "x", "01.0f|0.0.1.3", "Command", "varnel::Message", ""});
    PeerEvent xcdr2 = reader("y", "Command", "03|1");
    xcdr2.mismatch = "reads XCDR2 only";
    wait.on_peer(xcdr2);
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
    EXPECT_EQ(wait.missing(matched()), std::vector<std::string>{"Command (0 of 1 subscriber)"});
}

TEST_F(SubscriberWaitTest, AReaderThatLeftNoLongerCounts) {
    counts["Command"] = 0;
    SubscriberWait wait({"Command"}, stop, quick());
    wait.on_peer(reader("a", "Command", "01|1"));
    wait.on_peer(reader("a", "Command", "01|1", PeerEvent::Kind::ReaderLost));
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
}

TEST_F(SubscriberWaitTest, NamedParticipantsMustEachReadEveryTopic) {
    counts["Command"] = 0;
    counts["Telemetry"] = 0;
    SubscriberWait wait({"Command", "Telemetry"}, stop, quick({"AD_Hardware_Service", "ledger"}));
    // Others' readers do not count; nor does a name that only starts alike.
    wait.on_peer(reader("monitor_12", "Command", "01|1"));
    wait.on_peer(reader("ledger2", "Command", "02|1"));
    wait.on_peer(reader("AD_Hardware_Service", "Command", "03|1"));
    wait.on_peer(reader("AD_Hardware_Service", "Telemetry", "03|2"));
    wait.on_peer(reader("ledger", "Telemetry", "04|2"));
    counts["Command"] = 3;
    counts["Telemetry"] = 2;
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
    EXPECT_EQ(wait.missing(matched()), std::vector<std::string>{"Command (of 'ledger')"});
    wait.on_peer(reader("ledger", "Command", "04|1"));
    counts["Command"] = 4;
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
}

TEST_F(SubscriberWaitTest, AStopEndsTheWait) {
    SubscriberWait wait({"Command"}, stop, quick());
    stop.request();
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Stopped);
}

TEST_F(SubscriberWaitTest, AReaderFoundFromAnotherThreadWakesTheWaiter) {
    counts["Command"] = 1;
    SubscriberWait wait({"Command"}, stop, quick());
    std::thread t([&] { wait.on_peer(reader("y", "Command")); });
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
    t.join();
}

// --subscribers N: fewer matched than N is not enough, however many were found.
TEST_F(SubscriberWaitTest, AGivenNumberOfSubscribersMustAllHaveMatched) {
    counts["Command"] = 0;
    SubscriberWait wait({"Command"}, stop, quick({}, 3));
    wait.on_peer(reader("a", "Command", "01|1"));
    wait.on_peer(reader("b", "Command", "02|1"));
    counts["Command"] = 2;
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
    EXPECT_EQ(wait.missing(matched()), std::vector<std::string>{"Command (2 of 3 subscribers)"});
    wait.on_peer(reader("c", "Command", "03|1"));
    counts["Command"] = 3;
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
}

// Discovery's news keeps the wait going for the settle time, although every reader found so
// far has matched: a participant just found has readers still to come.
TEST_F(SubscriberWaitTest, WaitsUntilDiscoveryHasBeenQuietForTheSettleTime) {
    counts["Command"] = 1;
    WaitRule rule = quick();
    rule.settle = milliseconds(400);
    SubscriberWait wait({"Command"}, stop, rule);
    wait.on_peer(reader("a", "Command", "01|1"));
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut) << "discovery has just spoken";
    EXPECT_TRUE(wait.missing(matched()).empty()) << "only the settle time is left";
    // A participant found later than the first reader starts the quiet time again.
    wait.on_peer({PeerEvent::Kind::ParticipantJoined, "b", "02", "", "", ""});
    const auto joined = SubscriberWait::Clock::now();
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
    EXPECT_GE(SubscriberWait::Clock::now() - joined, rule.settle);
}

// However quiet discovery is, the wait lasts a round of announcements: a peer that did not
// answer at once is heard from by then.
TEST_F(SubscriberWaitTest, LastsARoundOfAnnouncements) {
    counts["Command"] = 1;
    WaitRule rule = quick();
    rule.round = milliseconds(500);
    SubscriberWait wait({"Command"}, stop, rule);
    const auto began = SubscriberWait::Clock::now();
    wait.on_peer(reader("a", "Command", "01|1"));
    EXPECT_EQ(wait_for(wait, kShort), Result::TimedOut);
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Ready);
    EXPECT_GE(SubscriberWait::Clock::now() - began, rule.round);
}

TEST_F(SubscriberWaitTest, AStopFromASignalEndsTheWait) {
    SubscriberWait wait({"Command"}, stop, quick());
    // To this thread alone, which blocks it (the StopSignal did) and reads it in the wait.
    const pthread_t waiter = ::pthread_self();
    std::thread t([waiter] {
        std::this_thread::sleep_for(milliseconds(30));
        ::pthread_kill(waiter, SIGTERM);
    });
    EXPECT_EQ(wait_for(wait, kGenerous), Result::Stopped);
    t.join();
    EXPECT_EQ(stop.signal_number(), SIGTERM);
}

}  // namespace
