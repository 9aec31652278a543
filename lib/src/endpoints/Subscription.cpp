#include "endpoints/Subscription.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "Timing.h"
#include "endpoints/HandlerCall.h"
#include "endpoints/Qos.h"
#include "endpoints/WireType.h"
#include "events/PeerTracker.h"
#include "workarounds/LocalLeave.h"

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
      writer_info_(peers),
      shedding_(static_cast<uint64_t>(hold_.history), hold_.stuck_after, topic_name_, log_) {
    reader_ = make_reader();
    // Samples announced before the thread runs leave pending_ set for it.
    thread_ = std::thread([this] { dispatch_loop(); });
}

dds::DataReader* Subscription::make_reader() {
    EndpointSettings settings;
    settings.history = hold_.history;
    const auto change = local_endpoint_change();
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
    const auto change = local_endpoint_change();
    if (old_reader_ != nullptr) {
        subscriber_->delete_datareader(old_reader_);
    }
    subscriber_->delete_datareader(reader_);
}

// The shedding keeps its newest and makes its room within the smallest history a caller may ask for.
static_assert(StuckHandlerShedding::kKeep + StuckHandlerShedding::kRoom <= SubscriptionOptions::kMinHistory,
              "no history left to shed from");

void Subscription::on_data_available(dds::DataReader* reader) {
    pending_.store(true);
    if (sleeping_.load()) {
        {
            // Taken so that the thread is either before its check of pending_ or waiting.
            std::lock_guard<std::mutex> lock(mutex_);
            if (sleeping_.load()) {
                // Only a parked thread follows, and while this lock is held it stays parked.
                listener_cpu_.listener_ran();
            }
        }
        wake_.notify_one();
    }
    shedding_.make_room(reader, false);
}

void Subscription::on_sample_rejected(dds::DataReader* reader, const dds::SampleRejectedStatus&) {
    shedding_.make_room(reader, true);
}

void Subscription::dispatch_loop() {
    const IdleSettings& idle = idle_.settings();
    if (idle.follow_listener) {
        listener_cpu_.start();
    }
    bool quick = true;  // handling the last samples took less than idle.quick
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Between samples: poll for a while if the idle plan says so (Idle.h), then park.
        if (!pending_.load() && !stopping_) {
            const auto until = idle_.poll_until(Clock::now());
            const auto batch = idle_.batch_wait();
            follow_listener(idle_.follows_listener(quick));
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
        if (renewal_.watching() || old_reader_ != nullptr) {
            // Checked again soon: a renewal to start or an overlap to end.
            wake_.wait_for(lock, std::chrono::milliseconds(kRenewCheckMs),
                           [this] { return pending_.load() || stopping_; });
        } else {
            wake_.wait(lock, [this] { return pending_.load() || stopping_ || renewal_.watching(); });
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
        const auto arrived = Clock::now();
        idle_.arrived(arrived);
        const uint64_t before = shedding_.returned();
        if (old_reader_ != nullptr) {
            drain(old_reader_, true);
        }
        drain(reader_, false);
        idle_.took(shedding_.returned() - before);
        quick = Clock::now() - arrived < idle.quick;
        lock.lock();
    }
}

void Subscription::follow_listener(bool listener) {
    try {
        listener_cpu_.follow(listener);
    } catch (const std::system_error& e) {
        log_("Varnel: subscription on '" + topic_name_ +
                 "' parks wherever the system puts it from now on: " + e.what(),
             {"follow failed " + topic_name_, "subscriptions that could not park on the listener's CPU"});
    }
}

void Subscription::renew_step(std::unique_lock<std::mutex>& lock) {
    const auto now = Clock::now();
    if (old_reader_ == nullptr) {
        if (!renewal_.due(now)) {
            return;
        }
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
                     std::to_string(kRenewQuietMs / 1000) + " s",
                 {"renew " + topic_name_, "reader renewals on '" + topic_name_ + "'"});
        }
        lock.lock();
        if (fresh != nullptr) {
            old_reader_ = reader_;
            reader_ = fresh;
            renewal_.overlap_began(Clock::now());
            pending_ = true;
        }
        return;
    }
    if (!renewal_.overlap_done(now)) {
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
        gone = renewal_.forget(old);
    }
    const ReturnCode_t rc = [&] {
        const auto change = local_endpoint_change();
        return subscriber_->delete_datareader(old);
    }();
    if (rc != ReturnCode_t::RETCODE_OK) {
        log_("Varnel: subscription on '" + topic_name_ +
                 "' could not delete the reader it renewed (Fast DDS code " + std::to_string(rc()) + ")",
             {"renew delete failed " + topic_name_,
              "failed deletions of renewed readers on '" + topic_name_ + "'"});
    }
    old_reader_ = nullptr;
    renewal_.overlap_ended();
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
    if (renewal_.suspects()) {
        std::lock_guard<std::mutex> lock(mutex_);
        renewal_.delivered(info.sample_identity.writer_guid());
    }
    if (old_reader_ != nullptr && !renewal_.deliver(info.sample_identity.writer_guid(),
                                                    info.sample_identity.sequence_number().to64long(), old)) {
        return;
    }
    static const MessageInfo kNoInfo;
    const MessageInfo& message_info = wants_info_ ? info_of(info) : kNoInfo;
    call_handler(handler_, sample.msg, message_info, topic_name_, log_);
    shedding_.handler_returned();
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
    ReaderRenewal::Change change_seen = ReaderRenewal::Change::None;
    bool renew = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change_seen = renewal_.on_match(reader, guid, matched, Clock::now());
        // A publisher that came back is watched by the dispatch thread: wake it if it is parked.
        renew = change_seen == ReaderRenewal::Change::CameBack && sleeping_;
    }
    if (renew) {
        wake_.notify_one();
    }
    if (change_seen == ReaderRenewal::Change::None) {
        return;  // told twice, or the other reader of a renewal still has it (or had it already)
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
    s.dropped_for_stuck_handler = shedding_.dropped();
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
