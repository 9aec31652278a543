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
    // Heartbeats ask readers for acknowledgements. Short, because NACK suppression (below)
    // makes a writer ignore a reader's first repair request, which then waits for the next
    // heartbeat: at 100 ms a 16 B stream ran at 20–29 k/s, at 20 ms 50–59 k/s (5 ms: 61–69 k/s).
    // Not 5 ms: each periodic heartbeat walks the unacknowledged history under the writer's
    // lock, and once, at 5 ms, six full histories on a heavily loaded machine kept Fast DDS
    // 2.9.1's event thread busy for good, so that write() never got the lock again.
    int32_t heartbeat_ms = 20;
    // Fast DDS's default of 0 re-arms the writer's NACK-suppression timer with every sample:
    // its event thread then wakes 2–3 times a round trip and pre-empts the listener. 5 ms
    // halves one-way latency and raises throughput by a third (README, Performance).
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

// The library's writers wait for room in steps of this (the QoS's blocking time), and give
// up on a reader that has acknowledged nothing for kStallAgeMs (see Writer::write).
constexpr int32_t kRoomStepMs = 20;
constexpr int32_t kStallAgeMs = 2000;

// How long closing a writer waits for its readers to acknowledge what it sent.
constexpr int32_t kFinalAckWaitMs = 2000;

}  // namespace varnel
