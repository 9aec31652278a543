// The QoS of the bus's writers and readers, in one place. The library uses the defaults;
// the benchmark's raw Fast DDS endpoint and the reliability tests' raw bus build their
// endpoints with the same functions, so that "the same QoS" cannot drift apart.
#pragma once

#include <cstdint>

#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include "Timing.h"

namespace varnel {

struct EndpointSettings {
    // Samples a reader holds before it stops acknowledging (so that writers wait).
    int32_t history = 10000;
    // Samples a writer keeps until every reader has acknowledged them. Fast DDS 2.9.1 walks
    // the writer's history for each acknowledgement and each removal (WriterHistory::
    // matches_change, History::find_change_nts: half the sender's CPU in a stream at 10,000):
    // a 16 B stream ran 191k/s at 1,000, 122k/s at 3,000 and 55k/s at 10,000 (raw Fast DDS,
    // one run). A writer whose readers keep up waits for room only in bursts of more than this.
    int32_t writer_history = 1000;
    // A writer's sample records and its per-reader state are set up for the whole history at
    // creation, and payload buffers, once allocated, are reused (Fast DDS's
    // DYNAMIC_REUSABLE_MEMORY_MODE), a reader's payloads too. Growing them sample by sample
    // (Fast DDS's default, 64 at first) took more than half of publish's time in a stream:
    // vectors regrown, page faults, brk/munmap. The writer's cost no idle RSS here.
    bool preallocate = true;
    // How long publish waits for room in a full history before it fails.
    int32_t blocking_ms = 5000;
    // Heartbeats ask readers for acknowledgements, and a KEEP_ALL writer's history empties
    // only as fast as they come (Fast DDS sends them only while samples wait for one). Not
    // shorter, although a single 16 B stream runs 1.5-3.5 times faster at 20 or 5 ms (the
    // bench's heartbeat / NACK table): ten full-speed services into one node (scripts/bench,
    // full load, 3 × 100,000 commands) collapsed with them, writer histories set up whole or
    // not: the node stopped reporting and lost up to 82,440 commands, at 5 ms in 2 of 4 tries,
    // at 10 ms in 2 of 3, at 20 ms in 1 of 5. At 100 ms every try was complete.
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

}  // namespace varnel
