#include "Writer.h"

#include <thread>

#include <fastdds/rtps/common/InstanceHandle.h>

#include "PeerTracker.h"
#include "Qos.h"
#include "Varnel.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

Writer::Writer(dds::Publisher* publisher, dds::Topic* topic, LogFn log, const PeerTracker& peers)
    : publisher_(publisher),
      topic_name_(topic->get_name()),
      log_(std::move(log)),
      peers_(peers),
      matches_(peers) {
    const dds::DataWriterQos qos = writer_qos();
    blocking_ = std::chrono::seconds(qos.reliability().max_blocking_time.seconds) +
                std::chrono::nanoseconds(qos.reliability().max_blocking_time.nanosec);
    writer_ = publisher_->create_datawriter(topic, qos, this, dds::StatusMask::all());
    if (writer_ == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the DataWriter");
    }
}

Writer::~Writer() {
    writer_->wait_for_acknowledgments(
        eprosima::fastrtps::Duration_t(kFinalAckWaitMs / 1000, (kFinalAckWaitMs % 1000) * 1000000u));
    publisher_->delete_datawriter(writer_);
}

// The handle overload: in 2.9 the plain one returns bool and hides why it failed.
// With a full KEEP_ALL history, Fast DDS 2.9.1 sometimes gives up long before the blocking
// time (after 7.5 ms of 30 s, seen); retrying then loses nothing, so only a timeout that
// comes after the whole blocking time is one.
ReturnCode_t Writer::write(OutgoingMessage& m) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + blocking_;
    for (;;) {
        const auto start = Clock::now();
        const ReturnCode_t rc = writer_->write(&m, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (rc != ReturnCode_t::RETCODE_TIMEOUT || Clock::now() >= deadline) {
            return rc;
        }
        if (Clock::now() - start < std::chrono::milliseconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no busy loop if it fails at once
        }
    }
}

void Writer::on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& info) {
    if (info.current_count_change == 0) {
        return;
    }
    const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(info.last_subscription_handle);
    matches_.update(guid, info.current_count_change > 0);
    const std::string change = info.current_count_change > 0 ? "matched" : "lost";
    log_("Varnel: publisher on '" + topic_name_ + "' " + change + " a subscriber of " + peers_.describe(guid),
         {"publisher " + change + " " + topic_name_,
          "subscribers " + change + " by the publisher on '" + topic_name_ + "'", kDiscoveryBurst});
}

void Writer::on_offered_incompatible_qos(dds::DataWriter*, const dds::OfferedIncompatibleQosStatus&) {
    log_("Varnel: publisher on '" + topic_name_ + "' found a subscriber with incompatible QoS",
         {"incompatible pub " + topic_name_, "subscribers with incompatible QoS on '" + topic_name_ + "'"});
}

}  // namespace varnel
