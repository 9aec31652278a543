#include "Subscription.h"

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "PeerTracker.h"
#include "WireType.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

// Samples a reader holds before it stops acknowledging, so that writers wait.
constexpr int32_t kReaderHistory = 10000;

}  // namespace

dds::DataReaderQos reader_qos() {
    dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = kReaderHistory;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = kReaderHistory;
    qos.resource_limits().allocated_samples = 64;
    return qos;
}

Subscription::Subscription(dds::Subscriber* subscriber, dds::TopicDescription* topic, std::string topic_name,
                           MessageHandler handler, std::function<void(const std::string&)> log,
                           const PeerTracker& peers)
    : subscriber_(subscriber),
      topic_name_(std::move(topic_name)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      peers_(peers) {
    reader_ = subscriber_->create_datareader(topic, reader_qos(), this, dds::StatusMask::all());
    if (reader_ == nullptr) {
        throw VarnelError("Fast DDS refused the DataReader");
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
            log_("Varnel: dropped a sample on '" + topic_name_ + "' that does not decode: " + why);
        }
        if (rc != ReturnCode_t::RETCODE_OK) {
            if (rc != ReturnCode_t::RETCODE_NO_DATA) {
                log_("Varnel: taking a sample on '" + topic_name_ + "' failed (Fast DDS code " +
                     std::to_string(rc()) + ")");
            }
            break;
        }
        if (!info.valid_data || !sample.decoded) {
            continue;  // a dispose or unregister: no message in it
        }
        auto& m = sample.msg;
        try {
            handler_(std::move(m.source()), std::move(m.dest()), std::move(m.kind()),
                     std::move(m.correlation_id()), std::move(m.note()), m.payload());
        } catch (const std::exception& e) {
            log_("Varnel: the handler of '" + topic_name_ + "' threw: " + e.what());
        } catch (...) {
            log_("Varnel: the handler of '" + topic_name_ + "' threw a non-standard exception");
        }
    }
}

void Subscription::on_subscription_matched(dds::DataReader*, const dds::SubscriptionMatchedStatus& info) {
    if (info.current_count_change == 0) {
        return;
    }
    const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(info.last_publication_handle);
    log_("Varnel: subscription on '" + topic_name_ + "' " +
         (info.current_count_change > 0 ? "matched" : "lost") + " a publisher of " + peers_.describe(guid));
}

void Subscription::on_sample_lost(dds::DataReader*, const dds::SampleLostStatus& status) {
    log_("Varnel: subscription on '" + topic_name_ + "' lost samples (" + std::to_string(status.total_count) +
         " in all)");
}

void Subscription::on_requested_incompatible_qos(dds::DataReader*,
                                                 const dds::RequestedIncompatibleQosStatus&) {
    log_("Varnel: subscription on '" + topic_name_ + "' found a publisher with incompatible QoS");
}

}  // namespace varnel
