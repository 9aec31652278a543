#include "Subscription.h"

#include <algorithm>
#include <vector>

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "HandlerCall.h"
#include "PeerTracker.h"
#include "Qos.h"
#include "WireType.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

Subscription::Subscription(dds::Subscriber* subscriber, dds::TopicDescription* topic, std::string topic_name,
                           MessageInfoHandler handler, bool wants_info, LogFn log, const PeerTracker& peers,
                           const ReaderHold& hold)
    : subscriber_(subscriber),
      topic_(topic),
      topic_name_(std::move(topic_name)),
      handler_(std::move(handler)),
      wants_info_(wants_info),
      log_(std::move(log)),
      peers_(peers),
      hold_(hold),
      matches_(peers),
      writer_info_(peers) {
    reader_ = make_reader();
    // Samples announced before the thread runs leave pending_ set for it.
    thread_ = std::thread([this] { dispatch_loop(); });
}

dds::DataReader* Subscription::make_reader() {
    EndpointSettings settings;
    settings.history = hold_.history;
    dds::DataReader* reader =
        subscriber_->create_datareader(topic_, reader_qos(settings), this, dds::StatusMask::all());
    if (reader == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the DataReader");
    }
    return reader;
}

// The thread stops taking first; deleting the reader then waits for a listener call in
// progress (which only sets a flag) and ends them.
Subscription::~Subscription() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (old_reader_ != nullptr) {
        subscriber_->delete_datareader(old_reader_);
    }
    subscriber_->delete_datareader(reader_);
}

namespace {

// How close to full a stuck subscription's history counts as full, and what it drops at
// least when the history refuses a sample. The history refuses one before it holds its limit
// while samples before it are missing (it keeps room for them), and a writer at full speed
// overflowing its shared-memory segment leaves such gaps; a refusal costs a repair round (up
// to a heartbeat period).
constexpr uint64_t kStuckRoom = 1024;
// What a stuck subscription keeps, the newest, once it has begun to drop. Fast DDS 2.9.1 walks
// everything a reader holds for each sample that arrives (README, Recording): with a full
// history the dropping ran at 3,500 samples/s on a loaded two-core host, slower than a
// full-speed writer needs to see acknowledgements within its 2 s rule.
constexpr uint64_t kStuckKeep = 1024;
static_assert(kStuckKeep + kStuckRoom <= SubscriptionOptions::kMinHistory, "no history left to shed from");

}  // namespace

void Subscription::on_data_available(dds::DataReader* reader) {
    pending_.store(true);
    if (sleeping_.load()) {
        // Taken so that the thread is either before its check of pending_ or waiting.
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_one();
    }
    make_room_if_stuck(reader, false);
}

void Subscription::on_sample_rejected(dds::DataReader* reader, const dds::SampleRejectedStatus&) {
    make_room_if_stuck(reader, true);
}

void Subscription::make_room_if_stuck(dds::DataReader* reader, bool refused) {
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
    const uint64_t history = static_cast<uint64_t>(hold_.history);
    const uint64_t unread = reader->get_unread_count();
    const bool full = refused || unread + kStuckRoom >= history;
    if ((!full && !shedding_) || std::chrono::steady_clock::now() - progress_at_ < hold_.stuck_after) {
        return;
    }
    shedding_ = true;  // until the handler returns
    // Refused: the room, however full the history looks.
    uint64_t to_drop = unread > kStuckKeep ? unread - kStuckKeep : 0;
    if (refused) {
        to_drop = std::max(to_drop, std::min(kStuckRoom, unread));
    }
    // Stops as soon as the handler returns: what is left is its again.
    while (to_drop > 0 && returned_.load(std::memory_order_relaxed) == returned && drop_oldest(reader)) {
        --to_drop;
    }
}

bool Subscription::drop_oldest(dds::DataReader* reader) {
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
    log_(
        "Varnel: subscription on '" + topic_name_ + "': the handler has not returned for " +
            std::to_string(stuck_for.count()) + " s and the " + std::to_string(hold_.history) +
            " samples waiting for it fill the history: the oldest are dropped, so that the publishers are "
            "not held back (" +
            std::to_string(dropped) + " dropped so far)",
        {"stuck " + topic_name_, "lines about samples dropped on '" + topic_name_ + "' for a stuck handler"});
    return true;
}

void Subscription::dispatch_loop() {
    const IdleSettings& idle = idle_.settings();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Between samples: poll for a while if the idle plan says so (Idle.h), then park.
        if (!pending_.load() && !stopping_) {
            const auto until = idle_.poll_until(Clock::now());
            const auto batch = idle_.batch_wait();
            if (batch > Clock::duration::zero()) {
                // Not marked sleeping: the listener does not wake it for each sample.
                wake_.wait_for(lock, batch, [this] { return stopping_; });
            } else if (until != Clock::time_point::min()) {
                lock.unlock();
                poll_for(pending_, until, idle);
                lock.lock();
            }
        }
        sleeping_ = true;
        if (!came_back_.empty() || old_reader_ != nullptr) {
            // Checked again soon: a renewal to start or an overlap to end.
            wake_.wait_for(lock, std::chrono::milliseconds(200),
                           [this] { return pending_.load() || stopping_; });
        } else {
            wake_.wait(lock, [this] { return pending_.load() || stopping_ || !came_back_.empty(); });
        }
        sleeping_ = false;
        if (stopping_) {
            return;
        }
        renew_step(lock);
        if (!pending_.exchange(false)) {
            continue;
        }
        lock.unlock();
        idle_.arrived(Clock::now());
        const uint64_t before = returned_.load(std::memory_order_relaxed);
        if (old_reader_ != nullptr) {
            drain(old_reader_, true);
        }
        drain(reader_, false);
        idle_.took(returned_.load(std::memory_order_relaxed) - before);
        lock.lock();
    }
}

void Subscription::renew_step(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    if (old_reader_ == nullptr) {
        bool stuck = false;
        for (const auto& [guid, since] : came_back_) {
            stuck = stuck || now - since >= std::chrono::milliseconds(kStuckMs);
        }
        if (!stuck || now < next_renewal_) {
            return;
        }
        next_renewal_ = now + std::chrono::milliseconds(renew_gap_ms_);
        renew_gap_ms_ = std::min(2 * renew_gap_ms_, kRenewGapMaxMs);
        came_back_.clear();  // the new reader is new to every publisher
        suspects_ = false;
        lock.unlock();
        dds::DataReader* fresh = nullptr;
        try {
            fresh = make_reader();
        } catch (const VarnelError& e) {
            log_("Varnel: subscription on '" + topic_name_ + "' could not renew its reader: " + e.what(),
                 {"renew failed " + topic_name_, "failed reader renewals on '" + topic_name_ + "'"});
        }
        if (fresh != nullptr) {
            renewals_.fetch_add(1, std::memory_order_relaxed);
            log_("Varnel: subscription on '" + topic_name_ +
                     "' renews its reader: a publisher it had lost came back but has sent it nothing for " +
                     std::to_string(kStuckMs / 1000) + " s",
                 {"renew " + topic_name_, "reader renewals on '" + topic_name_ + "'"});
        }
        lock.lock();
        if (fresh != nullptr) {
            old_reader_ = reader_;
            reader_ = fresh;
            overlap_since_ = Clock::now();
            last_sequence_.clear();
            awaiting_new_.clear();
            heard_new_.clear();
            pending_ = true;
        }
        return;
    }
    const auto overlap = now - overlap_since_;
    if (overlap < std::chrono::milliseconds(kRenewMinOverlapMs) ||
        (!awaiting_new_.empty() && overlap < std::chrono::milliseconds(kRenewOverlapMs))) {
        return;
    }
    lock.unlock();
    drain(old_reader_, true);
    retire_old_reader();
    lock.lock();
}

void Subscription::retire_old_reader() {
    dds::DataReader* old = old_reader_;
    old->set_listener(nullptr);
    std::vector<GUID> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = matched_by_.find(old);
        if (it != matched_by_.end()) {
            for (const auto& guid : it->second) {
                if (--readers_matching_[guid] <= 0) {
                    readers_matching_.erase(guid);
                    gone.push_back(guid);
                }
            }
            matched_by_.erase(it);
        }
    }
    const ReturnCode_t rc = subscriber_->delete_datareader(old);
    if (rc != ReturnCode_t::RETCODE_OK) {
        log_("Varnel: subscription on '" + topic_name_ +
                 "' could not delete the reader it renewed (Fast DDS code " + std::to_string(rc()) + ")",
             {"renew delete failed " + topic_name_,
              "failed deletions of renewed readers on '" + topic_name_ + "'"});
    }
    old_reader_ = nullptr;
    last_sequence_.clear();
    awaiting_new_.clear();
    heard_new_.clear();
    for (const auto& guid : gone) {
        matches_.update(guid, false);
        log_("Varnel: subscription on '" + topic_name_ + "' lost a publisher of " + peers_.describe(guid),
             {"subscription lost " + topic_name_,
              "publishers lost by the subscription on '" + topic_name_ + "'", kDiscoveryBurst});
    }
}

void Subscription::drain(dds::DataReader* reader, bool old) {
    for (;;) {
        const ReturnCode_t rc = batch_.take(reader);
        const auto& failures = batch_.failures();
        undecodable_.fetch_add(failures.size(), std::memory_order_relaxed);
        for (const auto& why : failures) {
            log_("Varnel: dropped a sample on '" + topic_name_ + "' that does not decode: " + why,
                 {"undecodable " + topic_name_,
                  "samples on '" + topic_name_ + "' that do not decode dropped"});
        }
        if (rc != ReturnCode_t::RETCODE_OK) {
            if (rc != ReturnCode_t::RETCODE_NO_DATA) {
                log_("Varnel: taking a sample on '" + topic_name_ + "' failed (Fast DDS code " +
                         std::to_string(rc()) + ")",
                     {"take failed " + topic_name_, "failed takes on '" + topic_name_ + "'"});
            }
            return;
        }
        for (size_t i = 0; i < batch_.size(); ++i) {
            deliver(batch_.sample(i), batch_.info(i), old);
        }
        // A batch not filled took all there was; what came since has set pending_ again.
        if (!batch_.full()) {
            return;
        }
    }
}

void Subscription::deliver(ReceivedMessage& sample, const dds::SampleInfo& info, bool old) {
    if (!info.valid_data || !sample.decoded) {
        return;  // a dispose or unregister, or a sample that does not decode: no message in it
    }
    if (suspects_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (came_back_.erase(info.sample_identity.writer_guid()) > 0) {
            suspects_ = !came_back_.empty();
        }
    }
    if (old_reader_ != nullptr) {
        // Both readers deliver each publisher's samples in order: what one handed on
        // already, the other drops.
        const GUID writer = info.sample_identity.writer_guid();
        const int64_t seq = info.sample_identity.sequence_number().to64long();
        auto [last, fresh] = last_sequence_.emplace(writer, seq);
        if (!fresh) {
            if (seq <= last->second) {
                return;
            }
            last->second = seq;
        }
        if (old) {
            if (heard_new_.count(writer) == 0) {
                awaiting_new_.insert(writer);
            }
        } else {
            awaiting_new_.erase(writer);
            heard_new_.insert(writer);
        }
    }
    static const MessageInfo kNoInfo;
    const MessageInfo& message_info = wants_info_ ? info_of(info) : kNoInfo;
    call_handler(handler_, sample.msg, message_info, topic_name_, log_);
    returned_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    if (dropped != dropped_told_) {
        log_("Varnel: subscription on '" + topic_name_ + "': the handler returned; " +
                 std::to_string(dropped - dropped_told_) + " samples were dropped while it did not (" +
                 std::to_string(dropped) + " in all)",
             // At most two a stuck spell (a drop can cross the return), and spells last 1 s.
             {"stuck back " + topic_name_,
              "returns of a handler that had been stuck on '" + topic_name_ + "'", 2});
        dropped_told_ = dropped;
    }
}

const MessageInfo& Subscription::info_of(const dds::SampleInfo& sample) {
    const auto& ts = sample.source_timestamp;
    return writer_info_.of(sample.sample_identity.writer_guid(),
                           sample.sample_identity.sequence_number().to64long(),
                           ts.seconds() > 0 || ts.nanosec() > 0 ? ts.to_ns() : 0);
}

void Subscription::on_subscription_matched(dds::DataReader* reader,
                                           const dds::SubscriptionMatchedStatus& info) {
    if (info.current_count_change == 0) {
        return;
    }
    const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    const bool matched = info.current_count_change > 0;
    bool changed = false;
    bool renew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& mine = matched_by_[reader];
        if (matched ? !mine.insert(guid).second : mine.erase(guid) == 0) {
            return;  // told twice
        }
        int& n = readers_matching_[guid];
        n += matched ? 1 : -1;
        changed = matched ? n == 1 : n == 0;
        if (n == 0) {
            readers_matching_.erase(guid);
        }
        if (changed && !matched) {
            if (lost_.insert(guid).second) {
                lost_order_.push_back(guid);
                if (lost_order_.size() > kLostRemembered) {
                    lost_.erase(lost_order_.front());
                    lost_order_.pop_front();
                }
            }
        } else if (changed && lost_.erase(guid) > 0) {
            lost_order_.erase(std::find(lost_order_.begin(), lost_order_.end(), guid));
            came_back_[guid] = Clock::now();
            suspects_ = true;
            renew = sleeping_;
        }
        if (changed && !matched && came_back_.erase(guid) > 0) {
            suspects_ = !came_back_.empty();
        }
    }
    if (renew) {
        wake_.notify_one();
    }
    if (!changed) {
        return;  // the other reader of a renewal still has it, or has had it already
    }
    matches_.update(guid, matched);
    const std::string change = matched ? "matched" : "lost";
    log_("Varnel: subscription on '" + topic_name_ + "' " + change + " a publisher of " +
             peers_.describe(guid),
         {"subscription " + change + " " + topic_name_,
          "publishers " + change + " by the subscription on '" + topic_name_ + "'", kDiscoveryBurst});
}

void Subscription::on_sample_lost(dds::DataReader*, const dds::SampleLostStatus& status) {
    lost_samples_.fetch_add(static_cast<uint64_t>(std::max(status.total_count_change, 0)),
                            std::memory_order_relaxed);
    log_("Varnel: subscription on '" + topic_name_ + "' lost samples (" + std::to_string(status.total_count) +
             " in all)",
         {"sample lost " + topic_name_, "reports of lost samples on '" + topic_name_ + "'"});
}

SubscriptionStatus Subscription::status() const {
    SubscriptionStatus s;
    s.dropped_for_stuck_handler = dropped_.load(std::memory_order_relaxed);
    s.reader_renewals = renewals_.load(std::memory_order_relaxed);
    s.undecodable = undecodable_.load(std::memory_order_relaxed);
    s.lost = lost_samples_.load(std::memory_order_relaxed);
    return s;
}

void Subscription::on_requested_incompatible_qos(dds::DataReader*,
                                                 const dds::RequestedIncompatibleQosStatus&) {
    log_("Varnel: subscription on '" + topic_name_ + "' found a publisher with incompatible QoS",
         {"incompatible " + topic_name_, "publishers with incompatible QoS on '" + topic_name_ + "'"});
}

}  // namespace varnel
