// Fault (Fast DDS 2.9.1): a reader whose KEEP_ALL history is full refuses every sample that
// comes and stops acknowledging; every heartbeat then brings repairs of what it refused, which
// keep its writers busy and fill their shared-memory segments, so that one subscriber whose
// handler hangs slows every writer beside it. Fast DDS also walks everything a reader holds
// for each sample that arrives, so a full history is slow to drain.
// Later versions: the admission and the per-sample walk are unchanged up to 3.6
// (docs/decisions/fastdds-workarounds.md); the repair traffic was not measured beyond 2.9.1.
// Still needed while: a raw Fast DDS reader of history 10,000 that never takes, beside a writer
// at full speed, slows that writer's write() by orders of magnitude.
// Test that proves it: rel.StuckHandler.DropsTheOldestOnItsOwnSideWithACountAndHoldsBackNoOne
// and CrossProcess.AHandlerStalledPastTheLeaseHoldsUpNothingElseAndLosesNothing.
//
// What it does: when the handler has not returned for its stuck time (SubscriptionOptions::stuck_after,
// by default kStuckHandlerMs, Timing.h) and the history
// is full (or has refused a sample), the oldest samples are taken and dropped, counted, down to
// the newest kKeep, and so with every sample that comes until the handler returns. Dropping
// keeps acknowledging; a handler that returns, however slowly, keeps the history's flow control.
// Details: docs/decisions/fastdds-workarounds.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <fastdds/dds/subscriber/DataReader.hpp>

#include "FloodLimits.h"
#include "endpoints/WireType.h"

namespace varnel {

class StuckHandlerShedding {
public:
    // How close to full a stuck subscription's history counts as full, and what it drops at
    // least when the history refuses a sample: the history refuses one before it holds its
    // limit while samples before it are missing (it keeps room for them).
    static constexpr uint64_t kRoom = 1024;
    // What a stuck subscription keeps, the newest, once it has begun to drop: the fewer a
    // reader holds, the faster each arriving sample is admitted.
    static constexpr uint64_t kKeep = 1024;

    // `history`: the reader's history depth; `stuck_after`: how long the handler may go without
    // returning with that full. `topic` and `log` for the log lines.
    StuckHandlerShedding(uint64_t history, std::chrono::milliseconds stuck_after, std::string topic,
                         LogFn log);

    // From the reader's listener (on_data_available, and on_sample_rejected with `refused`):
    // drops the oldest while the handler is stuck. Calls that find another one busy return.
    void make_room(eprosima::fastdds::dds::DataReader* reader, bool refused);
    // From the dispatch thread after each handler call: the spell ends, and is told once.
    void handler_returned();

    uint64_t returned() const { return returned_.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    bool drop_oldest(eprosima::fastdds::dds::DataReader* reader);  // false: nothing to take

    const uint64_t history_;
    const std::chrono::milliseconds stuck_after_;
    const std::string topic_;
    const LogFn log_;
    std::atomic<uint64_t> returned_{0};  // handler calls that returned
    // make_room's, under room_mutex_: when it last saw returned_ change.
    std::mutex room_mutex_;
    uint64_t returned_seen_ = 0;
    bool shedding_ = false;  // dropping down to the newest kKeep, until the handler returns
    std::chrono::steady_clock::time_point progress_at_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drop_line_at_;  // when drop_oldest last logged
    ReceivedMessage dropped_sample_;
    std::atomic<uint64_t> dropped_{0};  // by the listener, in all
    uint64_t dropped_told_ = 0;         // the dispatch thread's: dropped_ when it last said so
};

}  // namespace varnel
