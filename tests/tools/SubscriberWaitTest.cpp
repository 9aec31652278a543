#include "SubscriberWait.h"

#include <thread>

#include <gtest/gtest.h>

namespace {

using test_services::SubscriberWait;
using Result = SubscriberWait::Result;
using std::chrono::milliseconds;

PeerEvent reader(const std::string& who, const std::string& topic) {
    return {PeerEvent::Kind::ReaderFound, who, "01.0f|0.0.1.4", topic, "varnel::Message", ""};
}

// A grace that never runs out within a test; a generous deadline for the waits that
// must end Ready, a short one for those that must not.
const auto kNever = std::chrono::hours(1);
const auto kGenerous = std::chrono::seconds(60);

class SubscriberWaitTest : public ::testing::Test {
protected:
    tools::StopSignal stop;
};

TEST_F(SubscriberWaitTest, ReadyWhenTheWriterMatchedEveryTopic) {
    SubscriberWait wait({"Command", "Telemetry"}, stop, kNever);
    wait.on_log("Varnel: publisher on 'Command' matched a subscriber of 'AD_Hardware_Service'");
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + milliseconds(50)), Result::TimedOut);
    EXPECT_EQ(wait.missing(), std::vector<std::string>{"Telemetry"});
    wait.on_log("Varnel: publisher on 'Telemetry' matched a subscriber of 'AD_Hardware_Service'");
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + kGenerous), Result::Ready);
    EXPECT_TRUE(wait.missing().empty());
}

TEST_F(SubscriberWaitTest, OtherLogLinesAndTopicsDoNotCount) {
    SubscriberWait wait({"Command"}, stop, kNever);
    wait.on_log("Varnel: publisher on 'Command' lost a subscriber of 'x'");
    wait.on_log("Varnel: publisher on 'Telemetry' matched a subscriber of 'x'");
    wait.on_log("Varnel: subscription on 'Command' matched a publisher of 'x'");
    wait.on_peer(reader("x", "Telemetry"));
    wait.on_peer({PeerEvent::Kind::WriterFound, "x", "01.0f|0.0.1.3", "Command", "varnel::Message", ""});
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + milliseconds(50)), Result::TimedOut);
    EXPECT_EQ(wait.missing(), std::vector<std::string>{"Command"});
}

TEST_F(SubscriberWaitTest, ADiscoveredReaderCountsAfterTheGrace) {
    SubscriberWait wait({"Command"}, stop, milliseconds(0));
    wait.on_peer(reader("AD_Hardware_Service", "Command"));
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + kGenerous), Result::Ready);
    EXPECT_EQ(wait.readers(), "'AD_Hardware_Service' (Command)");
}

TEST_F(SubscriberWaitTest, ADiscoveredReaderAloneWaitsForTheGrace) {
    SubscriberWait wait({"Command"}, stop, kNever);
    wait.on_peer(reader("AD_Hardware_Service", "Command"));
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + milliseconds(50)), Result::TimedOut);
}

TEST_F(SubscriberWaitTest, NamedParticipantsMustEachReadEveryTopic) {
    SubscriberWait wait({"Command", "Telemetry"}, stop, milliseconds(0), {"AD_Hardware_Service", "ledger"});
    // Others' readers, matched or found, do not count; nor does a name that only starts alike.
    wait.on_log("Varnel: publisher on 'Command' matched a subscriber of 'monitor_12'");
    wait.on_log("Varnel: publisher on 'Command' matched a subscriber of 'ledger2'");
    wait.on_log("Varnel: publisher on 'Command' matched a subscriber");
    wait.on_peer(reader("monitor_12", "Telemetry"));
    wait.on_log("Varnel: publisher on 'Command' matched a subscriber of 'AD_Hardware_Service'");
    wait.on_peer(reader("AD_Hardware_Service", "Telemetry"));
    wait.on_log("Varnel: publisher on 'Telemetry' matched a subscriber of 'ledger'");
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + milliseconds(50)), Result::TimedOut);
    EXPECT_EQ(wait.missing(), std::vector<std::string>{"Command (of 'ledger')"});
    wait.on_peer(reader("ledger", "Command"));
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + kGenerous), Result::Ready);
}

TEST_F(SubscriberWaitTest, AStopEndsTheWait) {
    SubscriberWait wait({"Command"}, stop, kNever);
    stop.request();
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + kGenerous), Result::Stopped);
}

TEST_F(SubscriberWaitTest, AMatchFromAnotherThreadWakesTheWaiter) {
    SubscriberWait wait({"Command"}, stop, kNever);
    std::thread t([&] { wait.on_log("Varnel: publisher on 'Command' matched a subscriber of 'y'"); });
    EXPECT_EQ(wait.wait(SubscriberWait::Clock::now() + kGenerous), Result::Ready);
    t.join();
}

}  // namespace
