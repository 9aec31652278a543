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
    // The history's sample records and the writer's per-reader state are set up for the whole
    // history at creation, and payload buffers, once allocated, are reused (Fast DDS's
    // DYNAMIC_REUSABLE_MEMORY_MODE). Growing them sample by sample (Fast DDS's default, 64
    // at first) took more than half of publish's time in a stream: vectors regrown, page
    // faults, brk/munmap. Records cost address space until used, not resident memory.
    bool preallocate = true;
    // How long publish waits for room in a full history before it fails.
    int32_t blocking_ms = 5000;
    // Heartbeats ask readers for acknowledgements. Not shorter, although with NACK
    // suppression (below) a reader's first repair request waits for the next heartbeat and a
    // single 16 B stream ran 2–3 times faster at 20 ms or 5 ms: ten full-speed services into
    // one node then collapsed (the node stopped reporting for 15 s and lost
    // commands, also with heartbeatResponseDelay 5 ms), and once, at 5 ms on a loaded machine,
    // the gap building of full histories kept Fast DDS 2.9.1's event thread busy for good.
    int32_t heartbeat_ms = 100;
    // Fast DDS's default of 0 re-arms the writer's NACK-suppression timer with every sample:
    // its event thread then wakes 2–3 times a round trip and pre-empts the listener. 5 ms
    // cuts one-way latency by a third; with the 100 ms heartbeat it costs a single stream
    // at full speed more than half its rate (README, Performance).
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
// How much longer a writer about to give up waits for a reader that is catching up.
constexpr int32_t kCatchUpMs = 4000;

// A subscription whose handler has not returned for this long while its reader's history
// is full drops the oldest samples rather than let the history refuse new ones
// (Subscription::make_room_if_stuck). Shorter than kStallAgeMs, so that a bus client's
// stuck handler is dealt with on its own side before any writer gives up on it.
constexpr int32_t kStuckHandlerMs = 1000;

// How long closing a writer waits for its readers to acknowledge what it sent.
constexpr int32_t kFinalAckWaitMs = 2000;

}  // namespace varnel
