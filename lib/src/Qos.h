// The QoS of the bus's writers and readers, in one place. The library uses the defaults;
// the benchmark's raw Fast DDS endpoint and the reliability tests' raw bus build their
// endpoints with the same functions, so that "the same QoS" cannot drift apart.
#pragma once

#include <cstdint>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

namespace varnel {

struct EndpointSettings {
    // Samples a writer keeps until every reader has acknowledged them, and a reader holds
    // before it stops acknowledging (so that writers wait).
    int32_t history = 10000;
    // How long publish waits for room in a full history before it fails.
    int32_t blocking_ms = 5000;
    // Heartbeats ask slow readers for acknowledgements; the Fast DDS default of 3 s would
    // stall a writer whose reader had to refuse samples while its history was full.
    int32_t heartbeat_ms = 100;
    int32_t nack_suppression_ms = 0;    // Fast DDS's default
    int32_t heartbeat_response_ms = 5;  // Fast DDS's default
    bool piggyback = true;              // heartbeats ride on data
    bool asynchronous = false;          // publish mode
};

// Reliable, keep-all, volatile, with `s`.
eprosima::fastdds::dds::DataWriterQos writer_qos(const EndpointSettings& s = {});
eprosima::fastdds::dds::DataReaderQos reader_qos(const EndpointSettings& s = {});

// How long closing a writer waits for its readers to acknowledge what it sent.
constexpr int32_t kFinalAckWaitMs = 2000;

}  // namespace varnel
