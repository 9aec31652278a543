#include "Subscription.h"

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "PeerTracker.h"
#include "Qos.h"
#include "WireType.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

Subscription::Subscription(dds::Subscriber* subscriber, dds::TopicDescription* topic, std::string topic_name,
                           MessageInfoHandler handler, bool wants_info, LogFn log, const PeerTracker& peers)
    : subscriber_(subscriber),
      topic_name_(std::move(topic_name)),
      handler_(std::move(handler)),
      wants_info_(wants_info),
      log_(std::move(log)),
      peers_(peers),
      matches_(peers) {
    reader_ = subscriber_->create_datareader(topic, reader_qos(), this, dds::StatusMask::all());
    if (reader_ == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the DataReader");
    }
    // Samples announced before the thread runs leave pending_ set for it.
    thread_ = std::thread([this] { dispatch_loop(); });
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
    subscriber_->delete_datareader(reader_);
}

void Subscription::on_data_available(dds::DataReader*) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
        wake = sleeping_;
    }
    if (wake) {
        wake_.notify_one();
    }
}

void Subscription::dispatch_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        sleeping_ = true;
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        sleeping_ = false;
        if (stopping_) {
            return;
        }
        pending_ = false;
        lock.unlock();
        drain();
        lock.lock();
    }
}

void Subscription::drain() {
    dds::DataReader* reader = reader_;
    auto& sample = sample_;
    dds::SampleInfo info;
    for (;;) {
        sample.failures.clear();
        const ReturnCode_t rc = reader->take_next_sample(&sample, &info);
        for (const auto& why : sample.failures) {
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
        if (!info.valid_data || !sample.decoded) {
            continue;  // a dispose or unregister: no message in it
        }
        auto& m = sample.msg;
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

void Subscription::on_subscription_matched(dds::DataReader*, const dds::SubscriptionMatchedStatus& info) {
    if (info.current_count_change == 0) {
        return;
    }
    const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    matches_.update(guid, info.current_count_change > 0);
    const std::string change = info.current_count_change > 0 ? "matched" : "lost";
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
