// The bus client against peers in other processes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "Collector.h"
#include "Payload.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

// test-peer publishing `count` numbered messages of `size` bytes to the destinations in
// turn, once `readers` subscriptions have matched. It stays on the bus, so that reliable
// repair can finish however slow the readers are, until the test ends it (leave()).
std::unique_ptr<Process> publisher(const std::string& topic, uint32_t count, const std::string& dests,
                                   size_t size, int readers) {
    return std::make_unique<Process>(
        testsupport::bin_dir() + "/test-peer",
        std::vector<std::string>{"publish", "--domain", std::to_string(test_domain()), "--topic", topic,
                                 "--name", unique_name("sender"), "--count", std::to_string(count), "--dest",
                                 dests, "--sizes", std::to_string(size), "--readers",
                                 std::to_string(readers)});
}

// Ends the publisher; returns its exit status.
int leave(Process& publisher) {
    publisher.signal(SIGTERM);
    return publisher.wait_exit(30s);
}

uint32_t seq_of(const std::string& correlation_id) {
    return static_cast<uint32_t>(std::stoul(correlation_id));
}

TEST(CrossProcess, FilteredSubscriptionGetsExactlyItsMessagesWithExactBytes) {
    const std::string topic = unique_name("Command");
    std::mutex log_mutex;
    std::vector<std::string> log;
    Varnel node(test_domain(), 3000, unique_name("node"), [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(log_mutex);
        log.push_back(line);
    });
    struct Case {
        size_t size;
        uint32_t count;
    };
    for (const Case c : {Case{4, 30}, Case{64 * 1024, 6}, Case{1024 * 1024, 3}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes");
        const std::string t = topic + "_" + std::to_string(c.size);
        testsupport::Collector mine, all;
        node.create_sub(t, mine.handler(), "dest = 'test_Service'", {});
        node.create_sub(t, all.handler(), "", {});
        auto sender = publisher(t, c.count, "test_Service,other,test_Service ", c.size, 2);
        ASSERT_TRUE(all.wait_for(c.count, 60s)) << sender->output();
        EXPECT_EQ(leave(*sender), 0) << sender->output();
        const auto got = mine.got();
        ASSERT_EQ(got.size(), (c.count + 2) / 3);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].dest, "test_Service");
            EXPECT_EQ(seq_of(got[i].correlation_id), 3 * i);
            EXPECT_TRUE(testsupport::payload_intact(got[i].payload, 3 * i, c.size))
                << "payload bytes differ in message " << i;
        }
    }
    // Shared memory's start-up buffer, reclaimed at first contact, is no lost data: no warning.
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const auto& line : log) {
        EXPECT_EQ(line.find("segment_size may be insufficient"), std::string::npos) << line;
    }
}

TEST(CrossProcess, BurstOfTenThousandReachesASlowHandlerWholeAndInOrder) {
    const std::string topic = unique_name("Burst");
    std::mutex m;
    std::vector<uint32_t> seen;
    Varnel node(test_domain(), 3000, unique_name("node"),
                [](const std::string&) {});  // after its handler's state
    node.create_sub(
        topic,
        [&](std::string, std::string, std::string, std::string c, std::string, std::vector<uint8_t>&) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(seq_of(c));
        },
        "", {});
    auto sender = publisher(topic, 10000, "x", 16, 1);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() >= 10000;
        },
        180s))
        << sender->output();
    EXPECT_EQ(leave(*sender), 0) << sender->output();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(seen.size(), 10000u);
    for (uint32_t i = 0; i < 10000; ++i) {
        ASSERT_EQ(seen[i], i);
    }
}

// A handler that stays in its call for longer than the participant's lease (a console
// that blocks, say) holds up neither the other subscriptions nor the participant's
// receiving: what peers sent meanwhile arrives, all of it, once the handler goes on.
TEST(CrossProcess, AHandlerStalledPastTheLeaseHoldsUpNothingElseAndLosesNothing) {
    const std::string stalled_topic = unique_name("Stalled");
    const std::string other_topic = unique_name("Other");
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::vector<uint32_t> stalled_seen;
    testsupport::Collector other;
    Varnel node(test_domain(), 3000, unique_name("node"),
                [](const std::string&) {});  // after its handlers' state
    node.create_sub(
        stalled_topic,
        [&](std::string, std::string, std::string, std::string c, std::string, std::vector<uint8_t>&) {
            std::unique_lock<std::mutex> lock(m);
            stalled_seen.push_back(seq_of(c));
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
        },
        "", {});
    node.create_sub(other_topic, other.handler(), "", {});

    constexpr uint32_t kStalled = 200, kOther = 100;
    auto stalled_sender = publisher(stalled_topic, kStalled, "x", 16, 1);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !stalled_seen.empty(); }))
            << stalled_sender->output();
    }
    const auto stalled_at = std::chrono::steady_clock::now();
    auto other_sender = publisher(other_topic, kOther, "x", 16, 1);
    const bool other_arrived = other.wait_for(kOther, 30s);
    // Twice the lease, so that a participant held up with its handler would have been dropped.
    std::this_thread::sleep_until(stalled_at + 6s);
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(other_arrived) << "the other subscription got " << other.size() << " of " << kOther
                               << " while the first handler was stalled";
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return stalled_seen.size() >= kStalled;
        },
        30s))
        << stalled_sender->output();
    EXPECT_EQ(leave(*stalled_sender), 0) << stalled_sender->output();
    EXPECT_EQ(leave(*other_sender), 0) << other_sender->output();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(stalled_seen.size(), kStalled);
    for (uint32_t i = 0; i < kStalled; ++i) {
        ASSERT_EQ(stalled_seen[i], i);
    }
}

TEST(CrossProcess, UndecodableSamplesAreDroppedAndLoggedAndDeliveryGoesOn) {
    const std::string topic = unique_name("Command");
    testsupport::LogLines log;
    Varnel node(test_domain(), 3000, unique_name("node"), log.handler());
    testsupport::Collector plain, filtered;
    const auto plain_sub = node.create_sub(topic, plain.handler(), "", {});
    node.create_sub(topic, filtered.handler(), "dest = 'test_Service'", {});
    Process bad(testsupport::bin_dir() + "/test-peer",
                {"garbage", "--domain", std::to_string(test_domain()), "--topic", topic, "--readers", "2"});
    EXPECT_EQ(bad.wait_exit(60s), 0) << bad.output();
    // The peer's last message is a sentinel: what came before it has all arrived.
    ASSERT_TRUE(plain.wait_for_id("end", 20s)) << "plain subscription got " << plain.size();
    ASSERT_TRUE(filtered.wait_for_id("end", 20s)) << "filtered subscription got " << filtered.size();
    // The valid samples, in order, and nothing decoded out of the bad ones.
    for (auto* c : {&plain, &filtered}) {
        const auto got = c->got_before("end");
        ASSERT_EQ(got.size(), 6u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].source, "garbage_writer");
            EXPECT_EQ(got[i].payload, (std::vector<uint8_t>{static_cast<uint8_t>(i + 1), 0xAB}));
        }
    }
    // Every bad sample is logged on both paths (Fast DDS may hand one to the decoder twice),
    // most of them in a count: such lines come at most once a second.
    // The log may come on a thread of its own, after the deliveries.
    const std::string in_filter = "(filter \"dest = 'test_Service'\")";
    const std::string filter_what = "samples that do not decode dropped " + in_filter;
    const std::string plain_line = "dropped a sample on '" + topic + "' that does not decode";
    const std::string plain_what = "samples on '" + topic + "' that do not decode dropped";
    EXPECT_TRUE(log.wait_for_with_held(in_filter, filter_what, 6, 20s)) << log.all();
    EXPECT_TRUE(log.wait_for_with_held(plain_line, plain_what, 6, 20s)) << log.all();
    EXPECT_EQ(log.count_with_held(in_filter, filter_what), 6u) << log.all();
    EXPECT_GE(log.count_with_held(plain_line, plain_what), 6u) << log.all();
    // And counted, as the log tells them.
    EXPECT_GE(node.subscription_status(plain_sub).undecodable, 6u);
}

TEST(CrossProcess, AClientLeftToTheProcessExitEndsCleanly) {
    Process p(testsupport::bin_dir() + "/test-peer", {"static", "--domain", std::to_string(test_domain())});
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
}

}  // namespace
