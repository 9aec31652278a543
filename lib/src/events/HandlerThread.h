// The thread of one Varnel that calls its LogHandler and PeerHandlers. Fast DDS reports log
// entries, discovery and matches from its own threads, often with its locks held, and ours
// hold the log router's or the peer table's lock; a handler called there could not call back
// into the Varnel (create_pub would deadlock) and a slow one would hold up Fast DDS. So those
// threads only queue, and this thread calls the handlers: one call at a time, in order.
// The queue is bounded: past the bound, events are dropped and counted, never waited for,
// and the count is logged once the handlers catch up. Lines of a flood kind (FloodLimits.h) pass
// at most `burst` a second per kind, and all kinds together within a total budget; the rest
// are counted, per kind, in one line when the kind's second is over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FloodLimits.h"
#include "VarnelTypes.h"

namespace varnel {

class HandlerThread {
public:
    static constexpr size_t kDefaultLimit = 10000;
    // The total budget of lines of flood kinds: a start of some dozens of peers is told whole,
    // and a flood of many kinds at once gives no more than this many lines a second.
    static constexpr unsigned kTotalBurst = 200;
    static constexpr unsigned kTotalPerSecond = 20;

    explicit HandlerThread(LogHandler log, size_t limit = kDefaultLimit);
    ~HandlerThread();  // stop()
    HandlerThread(const HandlerThread&) = delete;
    HandlerThread& operator=(const HandlerThread&) = delete;

    // Queues a log text; dropped (and counted) when the queue is full. Never blocks.
    // With a flood kind, held back (and counted) within a second of the last of its kind.
    void log(std::string text, const Flood& flood = {});
    // For the Varnel's own calls (create_pub, …): queues the text even past the bound, and
    // waits until it has been delivered, so that the caller's lines come in the order of its
    // calls. On this thread itself (a handler calling create_pub) it only queues.
    void log_and_wait(std::string text);

    // Queues a peer event for every watcher; dropped (and counted) when the queue is full.
    void peer_event(const PeerEvent& event);
    // Adds `handler` as a watcher: it first gets `replay`, then every event queued after this.
    void watch(PeerHandler handler, std::vector<PeerEvent> replay);
    // No PeerHandler call after this returns (one in progress is waited for).
    void stop_peers();

    // Delivers what is queued and ends the thread. Must not be called from this thread.
    void stop();

    bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Item {
        enum class Kind { Log, Peer, Watch } kind;  // a Log item also says what was dropped
        std::string text{};
        PeerEvent event{};
        PeerHandler handler{};
        std::vector<PeerEvent> replay{};
    };
    uint64_t push(Item item, bool bounded);  // with mutex_ held; 0 when dropped
    std::string drop_note();                 // with mutex_ held; resets the counts
    // With mutex_ held: queues the count of every flood window that has ended by `now`.
    void close_windows(std::chrono::steady_clock::time_point now);
    // With mutex_ held: takes one line from the total budget, if it has one left.
    bool take_from_total(std::chrono::steady_clock::time_point now);
    void run();
    void call_log(const std::string& text);
    void call_peer(PeerHandler& handler, const PeerEvent& event);

    LogHandler log_;
    const size_t limit_;
    std::vector<PeerHandler> watchers_;  // this thread's only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable delivered_cv_;
    std::deque<Item> queue_;
    uint64_t queued_ = 0;     // items ever queued
    uint64_t delivered_ = 0;  // items ever handled
    uint64_t dropped_logs_ = 0;
    uint64_t dropped_peers_ = 0;
    // One per flood kind seen lately: until `end`, lines of that kind are only counted.
    struct Window {
        std::chrono::steady_clock::time_point end;
        uint64_t held = 0;
        unsigned used = 0;  // lines let through in this window
        std::string what;
    };
    std::map<std::string, Window> windows_;
    double total_ = kTotalBurst;  // lines left in the total budget (a token bucket)
    std::chrono::steady_clock::time_point total_at_{};
    bool watched_ = false;  // a watcher was added: only then are peer events queued
    bool peers_stopped_ = false;
    bool in_peer_call_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A LogFn into a HandlerThread. (A named type, not a lambda in Varnel's members: those would
// be exported with the library's interface.)
struct LogTo {
    HandlerThread* thread;
    void operator()(const std::string& text, const Flood& flood) const { thread->log(text, flood); }
};

}  // namespace varnel
