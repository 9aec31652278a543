// Subscriptions that read at the RTPS layer (Varnel::ReaderKind::Rtps), within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Collector.h"
#include "Payload.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

// What one RTPS subscription delivered: per writer GUID, the sequence numbers in arrival order.
class Arrivals {
public:
    MessageInfoHandler handler() {
        return [this](std::string, std::string dest, std::string, std::string correlation_id, std::string,
                      std::vector<uint8_t>&, const MessageInfo& info) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto& w = by_writer_[info.writer_guid];
                w.participant = info.writer_participant;
                w.sequences.push_back(info.sequence);
                dests_.push_back(dest);
                ++total_;
                ended_ += correlation_id == "end";
            }
            changed_.notify_all();
        };
    }
    bool wait_for_ends(size_t n, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
    }
    struct Writer {
        std::string participant;
        std::vector<uint64_t> sequences;
    };
    std::map<std::string, Writer> writers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return by_writer_;
    }
    std::vector<std::string> dests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return dests_;
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Writer> by_writer_;
    std::vector<std::string> dests_;
    size_t total_ = 0;
    size_t ended_ = 0;
};

class RtpsReader : public ::testing::Test {
protected:
    void SetUp() override {
        topic = unique_name("T");
        receiver =
            std::make_unique<Varnel>(test_domain(), 3000, unique_name("receiver"), receiver_log.handler());
    }
    std::unique_ptr<Varnel> make_sender(const std::string& name) {
        auto v = std::make_unique<Varnel>(test_domain(), 3000, name, sender_log.handler());
        v->create_pub(topic);
        return v;
    }

    // Made after a test's own state, so that the receiver, and with it every handler call, ends
    // before that state goes.
    struct ClosesReceiver {
        std::unique_ptr<Varnel>& receiver;
        ~ClosesReceiver() { receiver.reset(); }
    };
    ClosesReceiver closes_receiver() { return {receiver}; }

    // Nothing dropped on either side: the subscription shed nothing for its handler and
    // decoded everything, and no sender gave up on it.
    void expect_nothing_dropped(Varnel::SubscriptionId id, const std::vector<Varnel*>& senders) {
        const SubscriptionStatus s = receiver->subscription_status(id);
        EXPECT_EQ(s.dropped_for_stuck_handler, 0u) << receiver_log.all();
        EXPECT_EQ(s.undecodable, 0u) << receiver_log.all();
        for (const Varnel* sender : senders) {
            EXPECT_EQ(sender->publisher_status(topic).give_ups, 0u) << sender->name() << "\n"
                                                                    << sender_log.all();
        }
    }

    std::string topic;
    testsupport::LogLines receiver_log, sender_log;
    std::unique_ptr<Varnel> receiver;
};

// Several writers at full speed into one subscription: every message of each, in order, with
// its writer's participant name and sequence number.
TEST_F(RtpsReader, TakesEveryMessageOfSeveralFastWritersInOrder) {
    Arrivals got;
    const auto closer = closes_receiver();
    const auto id = receiver->create_sub(topic, got.handler(), "", {}, Varnel::ReaderKind::Rtps);
    constexpr int kWriters = 3;
    constexpr uint64_t kEach = 20000;  // twice a writer's history
    std::vector<std::unique_ptr<Varnel>> senders;
    for (int i = 0; i < kWriters; ++i) {
        senders.push_back(make_sender("rtps-sender-" + std::to_string(i)));
    }
    for (auto& s : senders) {
        ASSERT_TRUE(s->wait_for_subscribers(topic, 1, 20s));
    }
    ASSERT_TRUE(receiver->wait_for_publishers(id, kWriters, 20s));
    std::vector<std::thread> threads;
    for (auto& s : senders) {
        threads.emplace_back([&s, this] {
            const uint8_t byte = 7;
            for (uint64_t n = 1; n <= kEach; ++n) {
                s->publish(topic, "src", "d", "command", &byte, 1, n == kEach ? "end" : "", "");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(got.wait_for_ends(kWriters)) << got.total() << " of " << kWriters * kEach << " arrived";
    const auto writers = got.writers();
    ASSERT_EQ(writers.size(), static_cast<size_t>(kWriters));
    for (const auto& [guid, w] : writers) {
        EXPECT_EQ(w.participant.rfind("rtps-sender-", 0), 0u) << guid;
        ASSERT_EQ(w.sequences.size(), kEach) << guid;
        for (uint64_t n = 0; n < kEach; ++n) {
            ASSERT_EQ(w.sequences[n], n + 1) << guid;
        }
    }
    std::vector<Varnel*> all;
    for (auto& s : senders) {
        all.push_back(s.get());
    }
    expect_nothing_dropped(id, all);
}

// The filter is applied on this side; the form it cannot do goes to a DataReader, and says so.
TEST_F(RtpsReader, FiltersOnItsOwnSideAndHandsAnSqlFilterToADataReader) {
    Arrivals simple, by_param, by_sql;
    const auto closer = closes_receiver();
    receiver->create_sub(topic, simple.handler(), "dest = 'a'", {}, Varnel::ReaderKind::Rtps);
    receiver->create_sub(topic, by_param.handler(), "dest = %0", {"'b'"}, Varnel::ReaderKind::Rtps);
    receiver->create_sub(topic, by_sql.handler(), "dest = 'a' OR dest = 'b'", {}, Varnel::ReaderKind::Rtps);
    // The line is the subject: it is how the client tells that it took a DataReader instead.
    EXPECT_EQ(receiver_log.count("reads through a DataReader"), 1u);
    auto sender = make_sender(unique_name("sender"));
    ASSERT_TRUE(sender->wait_for_subscribers(topic, 3, 20s));
    const uint8_t byte = 1;
    for (const char* dest : {"a", "b", "c", "A", "a ", "b"}) {
        sender->publish(topic, "src", dest, "command", &byte, 1, "", "");
    }
    sender->publish(topic, "src", "a", "command", &byte, 1, "end", "");
    sender->publish(topic, "src", "b", "command", &byte, 1, "end", "");
    ASSERT_TRUE(simple.wait_for_ends(1));
    ASSERT_TRUE(by_param.wait_for_ends(1));
    ASSERT_TRUE(by_sql.wait_for_ends(2));
    EXPECT_EQ(simple.dests(), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(by_param.dests(), (std::vector<std::string>{"b", "b", "b"}));
    EXPECT_EQ(by_sql.dests(), (std::vector<std::string>{"a", "b", "b", "a", "b"}));
}

// A handler that does not return holds back no writer: three writer histories' worth goes out
// without the writer waiting or giving up on it, and all of it is delivered once it returns.
TEST_F(RtpsReader, AStuckHandlerHoldsBackNoWriter) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<uint64_t> handled{0};
    std::atomic<bool> ended{false};
    const auto closer = closes_receiver();
    const auto id = receiver->create_sub(
        topic,
        MessageInfoHandler([&](std::string, std::string, std::string, std::string correlation_id, std::string,
                               std::vector<uint8_t>&, const MessageInfo&) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return release; });
            ++handled;
            if (correlation_id == "end") {
                ended = true;
                cv.notify_all();
            }
        }),
        "", {}, Varnel::ReaderKind::Rtps);
    auto sender = make_sender(unique_name("sender"));
    ASSERT_TRUE(sender->wait_for_subscribers(topic, 1, 20s));
    constexpr uint64_t kSent = 30000;
    const uint8_t byte = 1;
    for (uint64_t n = 1; n <= kSent; ++n) {
        sender->publish(topic, "src", "d", "command", &byte, 1, n == kSent ? "end" : "", "");
    }
    // Every publish returned while the handler was stuck: the writer did not give up on it
    // (its history holds 10,000), because every sample was acknowledged as it arrived.
    EXPECT_EQ(sender->publisher_status(topic).give_ups, 0u) << sender_log.all();
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_EQ(handled.load(), 0u);
        release = true;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return ended.load(); }));
    }
    EXPECT_EQ(handled.load(), kSent);
    expect_nothing_dropped(id, {sender.get()});
}

// Writers in another process, with samples that travel in pieces (DATA_FRAG: 1.1 MB and 70 kB)
// between small ones: every message of each, whole and in order (the history keeps changes in
// pieces as Fast DDS does, and the whole ones of the same writer after them).
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see Fast DDS's timed mutexes lock, so each copy into a payload buffer of
// Fast DDS's pool is a race to it, suppressed only after a scan of the copy: with 30 samples of
// 1.1 MB a writer the sender took minutes. Fewer and smaller pieces there.
constexpr size_t kInPiecesSize = 300000;
constexpr uint64_t kInPiecesEach = 12;
#else
constexpr size_t kInPiecesSize = 1100000;
constexpr uint64_t kInPiecesEach = 30;
#endif
TEST_F(RtpsReader, TakesLargeAndSmallMessagesOfWritersInAnotherProcessWholeAndInOrder) {
    struct Got {
        std::vector<uint64_t> sequences;
        size_t damaged = 0;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, Got> by_writer;
    size_t total = 0;
    constexpr int kWriters = 3;
    const std::vector<size_t> sizes{kInPiecesSize, 8, 70000};
    const auto closer = closes_receiver();
    const auto id = receiver->create_sub(
        topic,
        MessageInfoHandler([&](std::string, std::string, std::string, std::string correlation_id, std::string,
                               std::vector<uint8_t>& payload, const MessageInfo& info) {
            const uint64_t seq = std::stoull(correlation_id);
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto& got = by_writer[info.writer_guid];
                got.sequences.push_back(seq);
                got.damaged += !testsupport::payload_intact(payload, seq, sizes[seq % sizes.size()]);
                ++total;
            }
            cv.notify_all();
        }),
        "", {}, Varnel::ReaderKind::Rtps);
    testsupport::Process sender(testsupport::bin_dir() + "/test-peer",
                                {"publish", "--domain", std::to_string(test_domain()), "--topic", topic,
                                 "--name", unique_name("rtps-far"), "--participants",
                                 std::to_string(kWriters), "--count", std::to_string(kInPiecesEach),
                                 "--sizes", std::to_string(kInPiecesSize) + ",8,70000", "--readers", "1"});
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return total >= kWriters * kInPiecesEach; }))
            << total << " of " << kWriters * kInPiecesEach << "\n"
            << sender.output();
        ASSERT_EQ(by_writer.size(), static_cast<size_t>(kWriters));
        for (const auto& [guid, got] : by_writer) {
            ASSERT_EQ(got.sequences.size(), kInPiecesEach) << guid;
            for (uint64_t n = 0; n < kInPiecesEach; ++n) {
                EXPECT_EQ(got.sequences[n], n) << guid;
            }
            EXPECT_EQ(got.damaged, 0u) << guid;
        }
    }
    sender.signal(SIGTERM);
    EXPECT_EQ(sender.wait_exit(30s), 0) << sender.output();
    expect_nothing_dropped(id, {});
}

}  // namespace
