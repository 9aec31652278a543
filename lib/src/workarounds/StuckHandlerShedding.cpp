#include "workarounds/StuckHandlerShedding.h"

#include <algorithm>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

StuckHandlerShedding::StuckHandlerShedding(uint64_t history, std::chrono::milliseconds stuck_after,
                                           std::string topic, LogFn log)
    : history_(history), stuck_after_(stuck_after), topic_(std::move(topic)), log_(std::move(log)) {}

void StuckHandlerShedding::make_room(dds::DataReader* reader, bool refused) {
    // One caller at a time; another that finds it busy leaves the room to it.
    std::unique_lock<std::mutex> lock(room_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    const uint64_t returned = returned_.load(std::memory_order_relaxed);
    if (returned != returned_seen_) {
        returned_seen_ = returned;
        progress_at_ = std::chrono::steady_clock::now();
        shedding_ = false;
        return;
    }
    // The handler's progress first: the unread count takes the reader's lock, which the
    // subscription's thread wants for its takes, and this runs for every sample.
    if (std::chrono::steady_clock::now() - progress_at_ < stuck_after_) {
        return;
    }
    const uint64_t unread = reader->get_unread_count();
    const bool full = refused || unread + kRoom >= history_;
    if (!full && !shedding_) {
        return;
    }
    shedding_ = true;  // until the handler returns
    // Refused: the room, however full the history looks.
    uint64_t to_drop = unread > kKeep ? unread - kKeep : 0;
    if (refused) {
        to_drop = std::max(to_drop, std::min(kRoom, unread));
    }
    // Stops as soon as the handler returns: what is left is its again.
    while (to_drop > 0 && returned_.load(std::memory_order_relaxed) == returned && drop_oldest(reader)) {
        --to_drop;
    }
}

bool StuckHandlerShedding::drop_oldest(dds::DataReader* reader) {
    dds::SampleInfo info;
    dropped_sample_.failures.clear();
    if (reader->take_next_sample(&dropped_sample_, &info) != ReturnCode_t::RETCODE_OK) {
        return false;
    }
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed) + 1;
    dropped_.store(dropped, std::memory_order_relaxed);
    // One line a second with the count so far, not one a sample: a line costs more than the
    // drop, and the dropping must keep up with a writer at full speed. The return line tells
    // the spell's total.
    const auto now = std::chrono::steady_clock::now();
    if (now - drop_line_at_ < std::chrono::seconds(1)) {
        return true;
    }
    drop_line_at_ = now;
    const auto stuck_for = std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_);
    log_("Varnel: subscription on '" + topic_ + "': the handler has not returned for " +
             std::to_string(stuck_for.count()) + " s and the " + std::to_string(history_) +
             " samples waiting for it fill the history: the oldest are dropped, so that the publishers are "
             "not held back (" +
             std::to_string(dropped) + " dropped so far)",
         {"stuck " + topic_, "lines about samples dropped on '" + topic_ + "' for a stuck handler"});
    return true;
}

void StuckHandlerShedding::handler_returned() {
    returned_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped == dropped_told_) {
        return;
    }
    log_("Varnel: subscription on '" + topic_ + "': the handler returned; " +
             std::to_string(dropped - dropped_told_) + " samples were dropped while it did not (" +
             std::to_string(dropped) + " in all)",
         // At most two a stuck spell (a drop can cross the return), and spells last 1 s.
         {"stuck back " + topic_, "returns of a handler that had been stuck on '" + topic_ + "'", 2});
    dropped_told_ = dropped;
}

}  // namespace varnel
