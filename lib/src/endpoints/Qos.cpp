#include "endpoints/Qos.h"

#include "VarnelTypes.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::Duration_t;

namespace {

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
    qos.reliability().max_blocking_time = duration_ms(s.blocking_ms);
    qos.reliable_writer_qos().times.heartbeatPeriod = duration_ms(s.heartbeat_ms);
    qos.reliable_writer_qos().times.nackSupressionDuration = duration_ms(s.nack_suppression_ms);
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
    qos.reliable_reader_qos().times.heartbeatResponseDelay = duration_ms(s.heartbeat_response_ms);
    return qos;
}

// The options' defaults are the bus's own settings, and their limits keep its ordering rule.
static_assert(SubscriptionOptions::kDefaultHistory == static_cast<std::size_t>(EndpointSettings{}.history));
static_assert(SubscriptionOptions::kDefaultStuckAfter == std::chrono::milliseconds(kStuckHandlerMs));
static_assert(SubscriptionOptions::kMaxStuckAfter < std::chrono::milliseconds(kStallAgeMs));
static_assert(SubscriptionOptions::kMinHistory <= SubscriptionOptions::kDefaultHistory &&
              SubscriptionOptions::kDefaultHistory <= SubscriptionOptions::kMaxHistory);

ReaderHold reader_hold(const SubscriptionOptions& options, const std::string& what) {
    using Options = SubscriptionOptions;
    if (options.history < Options::kMinHistory || options.history > Options::kMaxHistory) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: " + what + ": history goes from " + std::to_string(Options::kMinHistory) +
                              " to " + std::to_string(Options::kMaxHistory) + " samples (given " +
                              std::to_string(options.history) + ")");
    }
    if (options.stuck_after < std::chrono::milliseconds(1) || options.stuck_after > Options::kMaxStuckAfter) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: " + what + ": stuck_after goes from 1 ms to " +
                              std::to_string(Options::kMaxStuckAfter.count()) + " ms, below the writers' " +
                              std::to_string(kStallAgeMs) +
                              " ms before they give up on a subscriber (given " +
                              std::to_string(options.stuck_after.count()) + " ms)");
    }
    ReaderHold hold;
    hold.history = static_cast<int32_t>(options.history);
    hold.stuck_after = options.stuck_after;
    return hold;
}

}  // namespace varnel
