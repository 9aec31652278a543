#include "Subscription.h"

#include <algorithm>
#include <vector>

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "PeerTracker.h"
#include "Qos.h"
#include "WireType.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

Subscription::Subscription(dds::Subscriber* subscriber, dds::TopicDescription* topic, std::string topic_name,
                           MessageInfoHandler handler, bool wants_info, bool receive_only, LogFn log,
                           const PeerTracker& peers)
    : subscriber_(subscriber),
      topic_(topic),
      topic_name_(std::move(topic_name)),
      handler_(std::move(handler)),
      wants_info_(wants_info),
      holding_(receive_only ? kReceiveOnly : kDefault),
      log_(std::move(log)),
      peers_(peers),
      matches_(peers) {
    auto slot = make_slot();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot_ = std::move(slot);
        pending_ = true;  // what came before slot_ was set
    }
    thread_ = std::thread([this] { dispatch_loop(); });
}

std::unique_ptr<Subscription::Slot> Subscription::make_slot() {
    EndpointSettings settings;
    settings.history = holding_.reader_history;
    auto slot = std::make_unique<Slot>();
    slot->reader = subscriber_->create_datareader(topic_, reader_qos(settings), this, dds::StatusMask::all());
    if (slot->reader == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the DataReader");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot->generation = ++generations_;
    return slot;
}

// The thread stops first; then each reader is retired, which waits for a take in progress.
Subscription::~Subscription() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (old_slot_ != nullptr) {
        retire(*old_slot_);
    }
    retire(*slot_);
}

void Subscription::retire(Slot& slot) {
    slot.reader->set_listener(nullptr);
    {
        std::lock_guard<std::mutex> take(slot.take);
        slot.retired = true;
    }
    const ReturnCode_t rc = subscriber_->delete_datareader(slot.reader);
    if (rc != ReturnCode_t::RETCODE_OK) {
        log_("Varnel: subscription on '" + topic_name_ + "' could not delete a reader (Fast DDS code " +
                 std::to_string(rc()) + ")",
             {"delete failed " + topic_name_, "failed reader deletions on '" + topic_name_ + "'"});
    }
}

Subscription::Slot* Subscription::slot_for(const dds::DataReader* reader) {
    if (slot_ != nullptr && slot_->reader == reader) {
        return slot_.get();
    }
    if (old_slot_ != nullptr && old_slot_->reader == reader) {
        return old_slot_.get();
    }
    return nullptr;
}

void Subscription::on_data_available(dds::DataReader* reader) {
    Slot* slot = nullptr;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = slot_for(reader);
        // Else the thread takes; so too from a renewal's reader before it is in place. A
        // stuck handler's shedding takes here (room_for_one).
        if (slot == nullptr || !(holding_.take_on_arrival || shedding_)) {
            slot = nullptr;
            pending_ = true;
            wake = sleeping_;
        }
    }
    if (wake) {
        wake_.notify_one();
    }
    if (slot != nullptr) {
        pump(*slot);
    }
}

// A full history: taking here lets a stuck handler's queue shed (room_for_one).
void Subscription::on_sample_rejected(dds::DataReader* reader, const dds::SampleRejectedStatus&) {
    Slot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = slot_for(reader);
    }
    if (slot != nullptr) {
        pump(*slot);
    }
}

namespace {

// Delivered items kept for their buffers.
constexpr size_t kSpareKept = 256;

}  // namespace

void Subscription::recycle(Queued&& item) {
    if (spare_.size() < kSpareKept) {
        spare_.push_back(std::move(item));
    }
}

void Subscription::pump(Slot& slot) {
    slot.wanted.store(true);
    while (slot.wanted.load()) {
        std::unique_lock<std::mutex> take(slot.take, std::try_to_lock);
        if (!take.owns_lock()) {
            return;  // the holder sees `wanted` once it lets go
        }
        slot.wanted.store(false);
        if (slot.retired) {
            return;
        }
        take_all(slot, false);
    }
}

void Subscription::take_all(Slot& slot, bool force) {
    Queued item;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!force && !room_for_one()) {
            left_behind_ = true;
            return;
        }
        if (!spare_.empty()) {
            item = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    for (;;) {
        item.sample.failures.clear();
        const ReturnCode_t rc = slot.reader->take_next_sample(&item.sample, &item.info);
        for (const auto& why : item.sample.failures) {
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
            break;
        }
        if (!item.info.valid_data || !item.sample.decoded) {
            continue;  // a dispose or unregister: no message in it
        }
        item.generation = slot.generation;
        bool wake = false;
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            item.ticket = ++queued_;
            queue_.push_back(std::move(item));
            wake = sleeping_;
            if (!force && !room_for_one()) {
                left_behind_ = true;
                full = true;
            }
            item = Queued{};
            if (!full && !spare_.empty()) {
                item = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (wake) {
            wake_.notify_one();
        }
        if (full) {
            return;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    recycle(std::move(item));
}

bool Subscription::room_for_one() {
    if (!shedding_ && queue_.size() < holding_.queue_limit) {
        return true;
    }
    const auto now = Clock::now();
    const uint64_t returned = returned_.load(std::memory_order_relaxed);
    if (returned != returned_seen_) {
        returned_seen_ = returned;
        progress_at_ = now;
        shedding_ = false;
    } else if (now - progress_at_ >= std::chrono::milliseconds(kStuckHandlerMs)) {
        shedding_ = true;  // until the handler returns
        while (queue_.size() >= kStuckKeep) {
            drop_oldest();
        }
        return true;
    }
    return queue_.size() < holding_.queue_limit;
}

void Subscription::drop_oldest() {
    recycle(std::move(queue_.front()));
    queue_.pop_front();
    const uint64_t dropped = dropped_.load(std::memory_order_relaxed) + 1;
    dropped_.store(dropped, std::memory_order_relaxed);
    // One line a second with the count so far, not one a sample: the dropping must keep up
    // with a writer at full speed. The return line tells the spell's total.
    const auto now = Clock::now();
    if (now - drop_line_at_ < std::chrono::seconds(1)) {
        return;
    }
    drop_line_at_ = now;
    const auto stuck_for = std::chrono::duration_cast<std::chrono::seconds>(now - progress_at_);
    log_(
        "Varnel: subscription on '" + topic_name_ + "': the handler has not returned for " +
            std::to_string(stuck_for.count()) + " s and the " +
            std::to_string(holding_.queue_limit + static_cast<size_t>(holding_.reader_history)) +
            " samples it may hold for it are waiting: the oldest are dropped, so that the publishers are "
            "not held back (" +
            std::to_string(dropped) + " dropped so far)",
        {"stuck " + topic_name_, "lines about samples dropped on '" + topic_name_ + "' for a stuck handler"});
}

void Subscription::dispatch_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        sleeping_ = true;
        auto ready = [this] { return pending_ || stopping_ || !queue_.empty(); };
        if (!came_back_.empty() || old_slot_ != nullptr) {
            // Checked again soon: a renewal to start or an overlap to end.
            wake_.wait_for(lock, std::chrono::milliseconds(200), ready);
        } else {
            wake_.wait(lock, [&] { return ready() || !came_back_.empty(); });
        }
        sleeping_ = false;
        if (stopping_) {
            return;
        }
        renew_step(lock);
        // The thread's takes come in batches of what the queue has room for: a take for each
        // delivery would double the work of a handler that keeps up.
        if (pending_ && (holding_.take_on_arrival || queue_.empty())) {
            pending_ = false;
            lock.unlock();
            if (old_slot_ != nullptr) {
                pump(*old_slot_);
            }
            pump(*slot_);
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            continue;
        }
        Queued item = std::move(queue_.front());
        queue_.pop_front();
        // What waits in a reader once the queue was full comes with the next sample that
        // arrives, or, when none does, from here.
        if (left_behind_ && queue_.size() <= holding_.queue_limit / 2) {
            left_behind_ = false;
            pending_ = true;
        }
        const bool overlap = old_slot_ != nullptr || item.ticket <= overlap_tail_;
        const bool old = item.generation < generations_;
        lock.unlock();
        deliver(item, overlap, old);
        lock.lock();
        recycle(std::move(item));
    }
}

void Subscription::renew_step(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    if (old_slot_ == nullptr) {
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
        std::unique_ptr<Slot> fresh;
        try {
            fresh = make_slot();
        } catch (const VarnelError& e) {
            log_("Varnel: subscription on '" + topic_name_ + "' could not renew its reader: " + e.what(),
                 {"renew failed " + topic_name_, "failed reader renewals on '" + topic_name_ + "'"});
        }
        if (fresh != nullptr) {
            log_("Varnel: subscription on '" + topic_name_ +
                     "' renews its reader: a publisher it had lost came back but has sent it nothing for " +
                     std::to_string(kStuckMs / 1000) + " s",
                 {"renew " + topic_name_, "reader renewals on '" + topic_name_ + "'"});
        }
        lock.lock();
        if (fresh != nullptr) {
            old_slot_ = std::move(slot_);
            slot_ = std::move(fresh);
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
    retire_old_reader();
    lock.lock();
}

void Subscription::retire_old_reader() {
    Slot& old_slot = *old_slot_;
    const dds::DataReader* old = old_slot.reader;
    // What it still holds goes to the handler too, however full the queue.
    old_slot.reader->set_listener(nullptr);
    {
        std::lock_guard<std::mutex> take(old_slot.take);
        take_all(old_slot, true);
    }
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
    retire(old_slot);
    {
        // Its samples still queued are weighed against the new reader's as before.
        std::lock_guard<std::mutex> lock(mutex_);
        overlap_tail_ = queued_;
        retired_slot_ = std::move(old_slot_);
    }
    for (const auto& guid : gone) {
        matches_.update(guid, false);
        log_("Varnel: subscription on '" + topic_name_ + "' lost a publisher of " + peers_.describe(guid),
             {"subscription lost " + topic_name_,
              "publishers lost by the subscription on '" + topic_name_ + "'", kDiscoveryBurst});
    }
}

void Subscription::deliver(Queued& item, bool overlap, bool old) {
    const dds::SampleInfo& info = item.info;
    if (suspects_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (came_back_.erase(info.sample_identity.writer_guid()) > 0) {
            suspects_ = !came_back_.empty();
        }
    }
    if (overlap) {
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
    auto& m = item.sample.msg;
    static const MessageInfo kNoInfo;
    const MessageInfo& message_info = wants_info_ ? info_of(info) : kNoInfo;
    try {
        handler_(std::move(m.source()), std::move(m.dest()), std::move(m.kind()),
                 std::move(m.correlation_id()), std::move(m.note()), m.payload(), message_info);
    } catch (const std::exception& e) {
        log_("Varnel: the handler of '" + topic_name_ + "' threw: " + e.what(),
             {"threw " + topic_name_, "exceptions from the handler of '" + topic_name_ + "'"});
    } catch (...) {
        log_("Varnel: the handler of '" + topic_name_ + "' threw a non-standard exception",
             {"threw " + topic_name_, "exceptions from the handler of '" + topic_name_ + "'"});
    }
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
    const auto& writer = sample.sample_identity.writer_guid();
    // The GUID texts are made once per writer; the name is looked up until it is known.
    if (writer != info_writer_ || info_.writer_guid.empty()) {
        info_writer_ = writer;
        info_.writer_guid = to_string(writer);
        info_.writer_guid_prefix = to_string(writer.guidPrefix);
        info_.writer_participant.clear();
    }
    if (info_.writer_participant.empty()) {
        // Fast DDS 2.9.1 tells the participant listener of a new peer only after it has
        // matched the peer's endpoints, so a new writer's first samples can come before its
        // participant's name: wait a little for it, once per writer, so that a peer that has
        // left (its name gone) costs no wait per sample.
        const bool first_sight = waited_for_name_.insert(writer).second;
        if (waited_for_name_.size() > kNameWaitsKept) {
            waited_for_name_.clear();
        }
        info_.writer_participant =
            peers_.name_of(writer.guidPrefix, first_sight ? kNameWait : std::chrono::milliseconds(0));
    }
    const auto seq = sample.sample_identity.sequence_number().to64long();
    info_.sequence = seq > 0 ? static_cast<uint64_t>(seq) : 0;
    const auto& ts = sample.source_timestamp;
    info_.source_timestamp_ns = ts.seconds() > 0 || ts.nanosec() > 0 ? ts.to_ns() : 0;
    return info_;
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
    log_("Varnel: subscription on '" + topic_name_ + "' lost samples (" + std::to_string(status.total_count) +
             " in all)",
         {"sample lost " + topic_name_, "reports of lost samples on '" + topic_name_ + "'"});
}

void Subscription::on_requested_incompatible_qos(dds::DataReader*,
                                                 const dds::RequestedIncompatibleQosStatus&) {
    log_("Varnel: subscription on '" + topic_name_ + "' found a publisher with incompatible QoS",
         {"incompatible " + topic_name_, "publishers with incompatible QoS on '" + topic_name_ + "'"});
}

}  // namespace varnel
