// A subscriber that stops reading holds back no one: a reader that never takes (its keep-all
// history fills and it stops acknowledging) matched to a bus client's writer beside a
// subscriber that keeps up. The writer goes on at full speed, the subscriber that keeps up
// gets every message in order, and the stall is logged once, naming the reader that stalled
// and not the other. The reader is a Fast DDS one with the bus's reader QoS, or a Cyclone DDS
// one whose history holds 100 samples.
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

#include "Collector.h"
#include "Figure.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "endpoints/Qos.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

// The reader that never takes, on `topic`; `name` is the participant name it goes by on
// the bus, "" when it has none (Cyclone DDS announces none).
class Staller {
public:
    virtual ~Staller() = default;
    virtual std::string name() const = 0;
};

class FastDdsStaller : public Staller {
public:
    FastDdsStaller(uint32_t domain, const std::string& topic)
        : name_(unique_name("never_takes")), participant_(domain, name_), reader_(participant_, topic) {}
    std::string name() const override { return name_; }

private:
    std::string name_;
    rel::RawParticipant participant_;
    rel::NeverTakingReader reader_;
};

class CycloneStaller : public Staller {
public:
    CycloneStaller(uint32_t domain, const std::string& topic)
        : peer_(testsupport::bin_dir() + "/cyclone_peer", {"stall", std::to_string(domain), topic, "300"},
                testsupport::cyclone_host_only()) {
        if (!peer_.wait_for_text("ready", 30s)) {
            throw std::runtime_error("the Cyclone DDS reader did not start: " + peer_.output());
        }
    }
    std::string name() const override { return ""; }

private:
    Process peer_;
};

enum class StallerKind { FastDds, Cyclone };

std::unique_ptr<Staller> make_staller(StallerKind kind, uint32_t domain, const std::string& topic) {
    if (kind == StallerKind::Cyclone) {
        return std::make_unique<CycloneStaller>(domain, topic);
    }
    return std::make_unique<FastDdsStaller>(domain, topic);
}

// The writer and the subscriber that keeps up, on `topic`; each log and the collector come
// before the bus client that calls them, so that they outlive it.
struct WriterAndKeepsUp {
    WriterAndKeepsUp(uint32_t domain, const std::string& topic)
        : topic(topic),
          writer(domain, 3000, unique_name("writer"), writer_log.handler()),
          reader(domain, 3000, unique_name("keeps_up"), [](const std::string&) {}) {
        writer.create_pub(topic);
        reader.create_sub(topic, kept_up.handler(), "", {});
    }
    // Message `i`: its number is its correlation id.
    void publish(int i) {
        static const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        writer.publish(topic, "src", "dst", "command", payload, sizeof payload, std::to_string(i), "");
    }

    std::string topic;
    testsupport::LogLines writer_log;
    Varnel writer;
    testsupport::Collector kept_up{false};
    Varnel reader;
};

// Waits for the `n` messages numbered 0..n-1 at `c` and checks that each came once, in order;
// returns how many came in order.
size_t all_in_order(testsupport::Collector& c, int n) {
    EXPECT_TRUE(c.wait_for(static_cast<size_t>(n), 60s)) << c.size() << " of " << n;
    const auto got = c.got();
    size_t in_order = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        in_order += got[i].correlation_id == std::to_string(i);
    }
    EXPECT_EQ(in_order, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), static_cast<size_t>(n)) << "repeated messages";
    return in_order;
}

class StalledReader : public testing::TestWithParam<StallerKind> {};

TEST_P(StalledReader, HoldsBackNeitherTheWriterNorTheSubscriberThatKeepsUp) {
    const uint32_t domain = test_domain();
    const std::string topic = unique_name("stall");
    // Three times the writer's history of 10,000, so the stall is met more than once.
    constexpr int kMessages = 30000;

    // Made first so that it goes last. Fast DDS 2.9.1 can deadlock a writer whose reader leaves
    // while its flow-controller thread is still sending to that reader (matched_reader_remove
    // against the thread, lock against lock: docs/reliability.md, known faults); the writer and
    // the subscriber that keeps up close before the reader that never takes.
    const auto stalled = make_staller(GetParam(), domain, topic);
    WriterAndKeepsUp bus(domain, topic);
    ASSERT_TRUE(bus.writer.wait_for_subscribers(topic, 2, 30s)) << "the two subscribers did not match";

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_NO_THROW(bus.publish(i)) << "publish " << i << " of " << kMessages;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const size_t in_order = all_in_order(bus.kept_up, kMessages);
    // Given up on, each time on the one that stalled and never on the other.
    const PublisherStatus status = bus.writer.publisher_status(topic);
    EXPECT_GE(status.give_ups, 1u);
    EXPECT_GT(status.samples_given_up, 0u);
    for (const auto& [guid, laggard] : status.laggards) {
        EXPECT_NE(laggard.participant, bus.reader.name()) << guid;
        EXPECT_GE(laggard.give_ups, 1u) << guid;
        if (!stalled->name().empty()) {
            EXPECT_EQ(laggard.participant, stalled->name()) << guid;
        }
    }
    EXPECT_EQ(status.laggards.size(), 1u);
    // The line is the subject of what follows: the writer tells the stall once however often
    // it gives up, and names the one that stalled, not the other.
    std::vector<std::string> stall_lines;
    for (const auto& line : bus.writer_log.lines()) {
        if (line.find("not keeping up") != std::string::npos) {
            stall_lines.push_back(line);
        }
    }
    const size_t stalls = stall_lines.size();
    ASSERT_EQ(stalls, 1u) << bus.writer_log.all();
    const std::string& line = stall_lines.front();
    EXPECT_NE(line.find("the subscriber "), std::string::npos) << line;
    EXPECT_EQ(line.find("'" + bus.reader.name() + "'"), std::string::npos) << line;
    if (!stalled->name().empty()) {
        EXPECT_NE(line.find("'" + stalled->name() + "'"), std::string::npos) << line;
    }
    std::cout << stall_lines.front() << std::endl;
    rel::figure(std::to_string(kMessages) + " messages at full speed past a reader that never takes: " +
                std::to_string(in_order) + " in order to the subscriber that keeps up, lost " +
                std::to_string(kMessages - static_cast<long>(in_order)) + "; publishing took " +
                std::to_string(took.count()) + " ms; stall logged " + std::to_string(stalls) + " time(s)");
}

// A bus client whose handler does not return: once its history is full it drops the oldest
// samples itself and says how many, so that it goes on acknowledging. The writer then has
// no one to give up (no stall line), the subscriber that keeps up gets everything in order,
// and what the stuck one gets once it returns, plus what its status counts as dropped, is everything.
TEST(StuckHandler, DropsTheOldestOnItsOwnSideWithACountAndHoldsBackNoOne) {
    const uint32_t domain = test_domain();
    const std::string topic = unique_name("stuck");
    constexpr int kMessages = 30000;
    constexpr int kStep = 1000;

    // The stuck handler's state, shared so that it outlives the bus client that calls it.
    struct Stuck {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::string> got;  // correlation ids, in the order handled
    };
    const auto stuck = std::make_shared<Stuck>();
    WriterAndKeepsUp bus(domain, topic);
    testsupport::LogLines stuck_log;
    Varnel stuck_client(domain, 3000, unique_name("stuck"), stuck_log.handler());
    const auto stuck_sub = stuck_client.create_sub(
        topic,
        [stuck](std::string, std::string, std::string, std::string id, std::string, std::vector<uint8_t>&) {
            std::unique_lock<std::mutex> lock(stuck->mutex);
            stuck->got.push_back(std::move(id));
            stuck->changed.notify_all();
            stuck->changed.wait(lock, [&] { return stuck->released; });
        },
        "", {});
    struct Release {
        std::shared_ptr<Stuck> stuck;
        ~Release() {
            std::lock_guard<std::mutex> lock(stuck->mutex);
            stuck->released = true;
            stuck->changed.notify_all();
        }
    } release_at_end{stuck};
    ASSERT_TRUE(bus.writer.wait_for_subscribers(topic, 2, 30s)) << "the two subscribers did not match";

    auto dropped_so_far = [&] {
        return stuck_client.subscription_status(stuck_sub).dropped_for_stuck_handler;
    };
    // What the stuck one's history holds: the first samples past it are refused.
    const int past_its_history = varnel::EndpointSettings{}.history + 100;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_NO_THROW(bus.publish(i)) << "publish " << i << " of " << kMessages;
        // The rest of the burst once the stuck one sheds. Until its handler has been stuck for
        // kStuckHandlerMs, its full history refuses samples, which come back only by repair; on
        // a loaded two-core host that outlasted the writer's 2 s rule (docs/reliability.md).
        if (i == past_its_history) {
            ASSERT_TRUE(testsupport::wait_until([&] { return dropped_so_far() > 0; }, 30s))
                << stuck_log.all();
        }
        // At full speed in steps that the subscriber that keeps up has taken in, so that on a
        // loaded machine only the stuck one could make the writer give up on a subscriber.
        if ((i + 1) % kStep == 0) {
            ASSERT_TRUE(bus.kept_up.wait_for(static_cast<size_t>(i + 1), 60s))
                << bus.kept_up.size() << " of " << i + 1;
        }
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const size_t in_order = all_in_order(bus.kept_up, kMessages);
    EXPECT_EQ(bus.writer.publisher_status(topic).give_ups, 0u) << bus.writer_log.all() << stuck_log.all();
    ASSERT_GE(dropped_so_far(), 1u) << stuck_log.all();

    // Released, the handler takes what the history still holds, and its status counts what went.
    {
        std::lock_guard<std::mutex> lock(stuck->mutex);
        stuck->released = true;
        stuck->changed.notify_all();
    }
    // Drops and deliveries end once everything sent is in: wait until the two add up.
    size_t dropped = 0;
    std::vector<std::string> handled;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        dropped = dropped_so_far();
        {
            std::unique_lock<std::mutex> lock(stuck->mutex);
            stuck->changed.wait_for(lock, 100ms, [&] { return stuck->got.size() + dropped >= kMessages; });
            handled = stuck->got;
        }
        if (handled.size() + dropped >= kMessages || std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    EXPECT_EQ(handled.size() + dropped, static_cast<size_t>(kMessages)) << stuck_log.all();
    ASSERT_FALSE(handled.empty());
    EXPECT_EQ(handled.front(), "0");
    EXPECT_EQ(handled.back(), std::to_string(kMessages - 1)) << "the newest are kept";
    size_t ascending = 0;
    for (size_t i = 1; i < handled.size(); ++i) {
        ascending += std::stoul(handled[i]) > std::stoul(handled[i - 1]);
    }
    EXPECT_EQ(ascending + 1, handled.size()) << "out of order";
    rel::figure(std::to_string(kMessages) + " messages at full speed, in steps of " + std::to_string(kStep) +
                ", past a bus client whose handler does not return: " + std::to_string(in_order) +
                " in order to the subscriber that keeps up; the stuck "
                "one dropped " +
                std::to_string(dropped) + " and handled " + std::to_string(handled.size()) +
                "; publishing took " + std::to_string(took.count()) + " ms");
}

INSTANTIATE_TEST_SUITE_P(Readers, StalledReader, testing::Values(StallerKind::FastDds, StallerKind::Cyclone),
                         [](const testing::TestParamInfo<StallerKind>& info) {
                             return info.param == StallerKind::Cyclone ? "CycloneHistoryOf100" : "FastDds";
                         });

}  // namespace
