// The LogHandler and the PeerHandler run on a thread of the Varnel's own: they may call back
// into it, their calls never overlap, and a stuck one holds up nothing but itself.
#include <gtest/gtest.h>
#include <chrono>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Collector.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "events/HandlerThread.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

// Which threads a handler ran on, and whether two calls ever overlapped.
class CallWatch {
public:
    void enter() {
        if (inside_.fetch_add(1) != 0) {
            overlapped_ = true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.insert(std::this_thread::get_id());
    }
    void leave() { inside_.fetch_sub(1); }
    bool overlapped() const { return overlapped_; }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

// The fault this guards against: the LogHandler was called on Fast DDS's discovery thread
// with the log lock held, so calling create_pub from it deadlocked.
TEST(Handlers, LogAndPeerHandlersMayCallBackIntoTheVarnel) {
    const std::string topic = unique_name("H"), reply = unique_name("Reply"), watched = unique_name("W");
    const std::string peer_name = unique_name("peer");
    std::atomic<Varnel*> self{nullptr};
    std::atomic<bool> opened_from_log{false}, opened_from_peers{false};
    CallWatch calls;
    Varnel a(test_domain(), 3000, unique_name("a"), [&](const std::string& line) {
        calls.enter();
        Varnel* v = self.load();
        // The log handler is the subject: it acts on a line it was handed, as a user's might.
        if (v != nullptr && line.find("peer '" + peer_name + "' joined") != std::string::npos) {
            v->create_pub(reply);  // logs "publisher opened" itself: back into this handler's queue
            v->create_sub(reply, [](auto&&...) {}, "", {});
            opened_from_log = true;
        }
        calls.leave();
    });
    self = &a;
    a.watch_peers([&](const PeerEvent& e) {
        calls.enter();
        if (e.kind == PeerEvent::Kind::ReaderFound && e.topic == topic && !opened_from_peers) {
            a.create_pub(watched);
            a.watch_peers([](const PeerEvent&) {});
            opened_from_peers = true;
        }
        calls.leave();
    });

    Varnel peer(test_domain(), 3000, peer_name, nullptr);
    const auto on_reply = peer.create_sub(reply, [](auto&&...) {}, "", {});
    const auto on_watched = peer.create_sub(watched, [](auto&&...) {}, "", {});
    peer.create_sub(topic, [](auto&&...) {}, "", {});
    EXPECT_TRUE(peer.wait_for_publishers(on_reply, 1, 30s)) << "the LogHandler's create_pub never finished";
    EXPECT_TRUE(peer.wait_for_publishers(on_watched, 1, 30s))
        << "the PeerHandler's create_pub never finished";
    EXPECT_TRUE(wait_until([&] { return opened_from_log && opened_from_peers; }, 30s))
        << "a handler's call back into the Varnel never returned";
    EXPECT_FALSE(calls.overlapped());
    const auto threads = calls.threads();
    EXPECT_EQ(threads.size(), 1u) << "LogHandler and PeerHandler run on one thread";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// A LogHandler that blocks until the test lets it go, on the first line once armed.
class StuckLog {
public:
    LogHandler handler() {
        return [this](const std::string&) {
            if (!armed_) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            stuck_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        };
    }
    void arm() { armed_ = true; }
    bool wait_stuck(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return stuck_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::atomic<bool> armed_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stuck_ = false, released_ = false;
};

TEST(Handlers, AStuckLogHandlerHoldsUpNoMessageAndNoMatch) {
    const std::string topic = unique_name("Stuck");
    StuckLog log;
    Varnel a(test_domain(), 3000, unique_name("a"), log.handler());
    // Let go before a is destroyed, however the test ends: a's end waits for its handler.
    struct Release {
        StuckLog& log;
        ~Release() { log.release(); }
    } release_at_end{log};
    a.create_pub(topic);
    // Armed only now: the Varnel's own calls wait until their lines are delivered (Varnel.h),
    // so a handler stuck before create_pub returned would hold up create_pub itself.
    log.arm();
    testsupport::Collector got;
    Varnel b(test_domain(), 3000, unique_name("b"), nullptr);  // b's arrival gives a lines to stick on
    const auto sub = b.create_sub(topic, got.handler(), "", {});
    ASSERT_TRUE(log.wait_stuck(30s));
    // The handler is stuck; the matches, the counts and the messages go on.
    ASSERT_TRUE(a.wait_for_subscribers(topic, 1, 30s));
    ASSERT_TRUE(b.wait_for_publishers(sub, 1, 30s));
    const uint8_t byte = 1;
    for (int i = 0; i < 100; ++i) {
        a.publish(topic, "s", "d", "k", &byte, 1, std::to_string(i), "");
    }
    EXPECT_TRUE(got.wait_for(100, 30s)) << got.size();
    Varnel c(test_domain(), 3000, unique_name("c"), nullptr);  // more lines for the stuck handler
    const auto sub_c = c.create_sub(topic, got.handler(), "", {});
    EXPECT_TRUE(c.wait_for_publishers(sub_c, 1, 30s));
    EXPECT_TRUE(a.wait_for_subscribers(topic, 2, 30s));
}

// The queue in front of the handlers, on its own: bounded, in order, and it says what it dropped.
TEST(HandlerThread, AFloodIsDroppedWithACountInsteadOfGrowingOrBlocking) {
    std::mutex mutex;
    std::condition_variable cv;
    bool taken = false, release = false;
    std::vector<std::string> lines;
    std::vector<std::string> peers;
    varnel::HandlerThread thread(
        [&](const std::string& line) {
            std::unique_lock<std::mutex> lock(mutex);
            taken = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            lines.push_back(line);
        },
        10);
    thread.watch([&](const PeerEvent& e) { peers.push_back(e.participant); }, {});
    thread.log("first");  // the handler takes it and waits
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return taken; }));
    }
    for (int i = 0; i < 100; ++i) {
        thread.log("flood " + std::to_string(i));  // never blocks
    }
    PeerEvent e{};
    e.participant = "late";
    thread.peer_event(e);  // the queue is still full: dropped too
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Once it has caught up (first, ten kept, the count), the queue takes lines again.
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return lines.size() >= 12;
        },
        30s));
    thread.log("after");
    thread.stop();

    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines.front(), "first");
    // What was kept comes in order; then the count; then what came after.
    size_t i = 1;
    for (; i < lines.size() && lines[i].rfind("flood ", 0) == 0; ++i) {
        EXPECT_EQ(lines[i], "flood " + std::to_string(i - 1));
    }
    const size_t kept = i - 1;
    EXPECT_EQ(kept, 10u);
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "Varnel: the log and peer handlers did not keep up: " + std::to_string(100 - kept) +
                            " log lines dropped, 1 peer event dropped");
    EXPECT_EQ(lines.back(), "after");
    EXPECT_TRUE(peers.empty());
}

// Floods by kind: lines whose texts all differ are still one kind, and many kinds at once stay
// within the total budget; every line held back is in a count.
struct FloodCase {
    const char* name;
    int kinds;
    int lines_per_kind;
    size_t most_lines;  // that reach the handler, counts included
};

class HandlerFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(HandlerFlood, LinesOfAFloodAreHeldBackByKindAndCounted) {
    const FloodCase c = GetParam();
    std::mutex mutex;
    std::vector<std::string> lines;
    varnel::HandlerThread thread([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < c.lines_per_kind; ++i) {
        for (int k = 0; k < c.kinds; ++k) {
            thread.log("datagram of " + std::to_string(i) + " bytes, kind " + std::to_string(k),
                       {"kind " + std::to_string(k), "lines of kind " + std::to_string(k)});
        }
    }
    thread.stop();  // counts what is still held
    // The budgets refill while the lines go in (slowly under a sanitizer): that much more may pass.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto refilled = static_cast<size_t>(seconds * varnel::HandlerThread::kTotalPerSecond) + 1;
    uint64_t told = 0;
    for (const auto& l : lines) {
        if (l.rfind("Varnel: ", 0) == 0) {
            told += std::stoull(l.substr(8));
        } else {
            ++told;
        }
    }
    EXPECT_EQ(told, static_cast<uint64_t>(c.kinds) * c.lines_per_kind);
    EXPECT_LE(lines.size(), c.most_lines + refilled);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandlerFlood,
                         ::testing::Values(FloodCase{"one_kind_all_texts_different", 1, 100000, 2},
                                           // one line and one count per kind, up to the total budget's burst
                                           FloodCase{"kinds_past_the_total_budget", 1000, 100,
                                                     varnel::HandlerThread::kTotalBurst + 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
