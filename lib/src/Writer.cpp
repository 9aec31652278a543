#include "Writer.h"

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
    writer_ = publisher_->create_datawriter(topic, writer_qos(), this, dds::StatusMask::all());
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
ReturnCode_t Writer::write(OutgoingMessage& m) {
    return writer_->write(&m, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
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
