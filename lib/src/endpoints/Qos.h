// The QoS of the bus's writers and readers, in one place. The library uses the defaults;
// the benchmark's raw Fast DDS endpoint and the reliability tests' raw bus build their
// endpoints with the same functions, so that "the same QoS" cannot drift apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "Timing.h"

namespace varnel {

struct SubscriptionOptions;

struct EndpointSettings {
    // Samples a reader holds before it stops acknowledging (so that writers wait).
    int32_t history = 10000;
    // Samples a writer keeps until every reader has acknowledged them. Fast DDS 2.9.1 walks
    // the writer's history for each acknowledgement and each removal, so a short one is faster
    // (docs/decisions/writer-history.md); readers that keep up hold back only longer bursts.
    int32_t writer_history = 1000;
    // The writer's sample records and per-reader state are set up for the whole history at
    // creation, and payload buffers are reused (DYNAMIC_REUSABLE_MEMORY_MODE), a reader's too:
    // Fast DDS's default growth sample by sample cost more than half of publish's time
    // (docs/decisions/writer-history.md).
    bool preallocate = true;
    // How long publish waits for room in a full history before it fails.
    int32_t blocking_ms = 5000;
    // Heartbeats ask readers for acknowledgements, and a KEEP_ALL writer's history empties
    // only as fast as they come. Not shorter, although a single stream runs faster with a
    // shorter one: many full-speed services into one node collapsed with it (docs/decisions/qos.md).
    int32_t heartbeat_ms = 100;
    // Fast DDS's default of 0 re-arms the writer's NACK-suppression timer with every sample:
    // its event thread then wakes 2–3 times a round trip and pre-empts the listener. 5 ms
    // cuts one-way latency by a third; a repair request within it waits for the next
    // heartbeat, which with a 100 ms heartbeat cost a single stream more than half its rate.
    int32_t nack_suppression_ms = 5;
    // Fast DDS's default of 5 ms delays every acknowledgement; at 0 the reader answers a
    // heartbeat at once and the writer's history empties sooner.
    int32_t heartbeat_response_ms = 0;
    bool piggyback = true;      // heartbeats ride on data
    bool asynchronous = false;  // publish mode
};

// Reliable, keep-all, volatile, with `s`.
eprosima::fastdds::dds::DataWriterQos writer_qos(const EndpointSettings& s = {});
eprosima::fastdds::dds::DataReaderQos reader_qos(const EndpointSettings& s = {});

// What one subscription's DataReader holds for its handler, and how long its handler may be
// stuck with that full before the oldest samples go (SubscriptionOptions, VarnelTypes.h).
struct ReaderHold {
    int32_t history = EndpointSettings{}.history;
    std::chrono::milliseconds stuck_after{kStuckHandlerMs};
};
// The options' history and stuck time, checked against their limits: InvalidArgument naming the
// option and its limit; `what` says which call failed ("cannot subscribe to …").
ReaderHold reader_hold(const SubscriptionOptions& options, const std::string& what);

}  // namespace varnel
