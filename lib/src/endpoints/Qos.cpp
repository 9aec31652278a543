#include "endpoints/Qos.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;

namespace {

Duration_t millis(int32_t ms) {
    return Duration_t(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1000000u);
}

// A finite liveliness keeps filtering on the reader's side: Fast DDS's writer-side filter
// loses fragmented samples (over 64 KiB) when several filtered readers are matched.
const Duration_t kWriterLiveliness{3600, 0};
const Duration_t kWriterLivelinessAnnouncement{1800, 0};

// Sample records set up at first; more are added as needed, up to the history.
constexpr int32_t kFewAllocated = 64;

template <class Qos>
void keep_all(Qos& qos, const EndpointSettings& s, int32_t allocated) {
    const int32_t history = s.history;
    qos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = dds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = history;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = history;
    qos.resource_limits().allocated_samples = s.preallocate ? allocated : kFewAllocated;
    if (s.preallocate) {
        qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    }
}

}  // namespace

dds::DataWriterQos writer_qos(const EndpointSettings& s) {
    dds::DataWriterQos qos = dds::DATAWRITER_QOS_DEFAULT;
    EndpointSettings w = s;
    w.history = s.writer_history;
    keep_all(qos, w, w.history);
    qos.reliability().max_blocking_time = millis(s.blocking_ms);
    qos.reliable_writer_qos().times.heartbeatPeriod = millis(s.heartbeat_ms);
    qos.reliable_writer_qos().times.nackSupressionDuration = millis(s.nack_suppression_ms);
    qos.reliable_writer_qos().disable_heartbeat_piggyback = !s.piggyback;
    qos.publish_mode().kind = s.asynchronous ? dds::ASYNCHRONOUS_PUBLISH_MODE : dds::SYNCHRONOUS_PUBLISH_MODE;
    qos.liveliness().kind = dds::AUTOMATIC_LIVELINESS_QOS;
    qos.liveliness().lease_duration = kWriterLiveliness;
    qos.liveliness().announcement_period = kWriterLivelinessAnnouncement;
    return qos;
}

dds::DataReaderQos reader_qos(const EndpointSettings& s) {
    dds::DataReaderQos qos = dds::DATAREADER_QOS_DEFAULT;
    // A reader's records are constructed when set up: 10,000 of them cost test-main 6 MiB of
    // idle RSS and gained no stream rate. Its payloads are reused all the same.
    keep_all(qos, s, kFewAllocated);
    qos.reliable_reader_qos().times.heartbeatResponseDelay = millis(s.heartbeat_response_ms);
    return qos;
}

}  // namespace varnel
