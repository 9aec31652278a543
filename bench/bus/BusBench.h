// The bus alone, without the node: one-way latency by ping/pong and the rate of a
// stream, between this process and an echo process, through Varnel and through
// Fast DDS directly (and variants of it that each change one thing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Stats.h"

namespace bench {

struct BusPlan {
    std::vector<std::string> latency_ways;  // back to back; they take turns, so drift hits all alike
    std::vector<std::string> paced_ways;    // at rate_hz
    std::vector<size_t> sizes;              // payload bytes, at least 16 (two stamps ride in it)
    size_t back_to_back = 0;                // samples per way and size, next ping when the pong is in
    size_t paced = 0;                       // samples per way and size at `rate_hz`
    double rate_hz = 100;
    size_t rounds = 1;  // turns per cell
    // Large messages, back to back only: fewer samples, and their own ways (UDP beside
    // shared memory).
    std::vector<std::string> large_ways;
    std::vector<size_t> large_sizes;
    size_t large_count = 0;  // samples per way and size
    std::vector<std::string> stream_ways;
    std::vector<size_t> stream_sizes = {16};  // payload bytes, at least 16
    double stream_seconds = 0;                // per way and size, in two turns
};

struct LatencyCell {
    std::string way;
    size_t size = 0;   // payload bytes
    std::string mode;  // "b2b" or "100Hz"
    Summary one_way;   // µs, echo's publish → this process's handler
    Summary half_rtt;  // µs, half of ping publish → pong handler (the figure ddsperf gives)
    size_t lost = 0;   // pings without a pong within 2 s (more for large messages)
    std::vector<double> one_way_samples;  // µs, in measuring order, for the plots
    // CPU of the measuring process (it sends each ping and takes each pong; the echo process
    // does the same the other way) while this cell was measured: per round trip, and as a
    // share of one core over the cell's wall time. Every thread counts, Fast DDS's too.
    int64_t cpu_ns = 0;
    int64_t wall_ns = 0;
    double cpu_us_per_message() const;
    double cpu_share() const;  // 0.01: 1 % of a core
};

struct StreamFigure {
    std::string way;
    size_t size = 16;  // payload bytes
    uint64_t sent = 0;
    uint64_t received = 0;
    bool in_order = true;
    double per_second = 0;  // at the receiver, first to last message
    // False: the echo process reported no end of a turn's stream within 60 s; the way's later
    // streams were left out, and per_second is not a figure.
    bool ended = true;
    // CPU of the sending and the receiving process per message sent, µs (every thread).
    double sender_cpu_us = 0;
    double receiver_cpu_us = 0;
};

struct BusFigures {
    std::vector<LatencyCell> latency;
    std::vector<StreamFigure> streams;
    std::vector<std::string> notes;  // streams that did not end
};

// Starts `program echo --domain D --prefix P --ways … [--keystore DIR]` and measures
// everything in `plan`. Secured ways get a throw-away keystore (bus/BenchKeystore.h).
BusFigures measure_bus(const BusPlan& plan, uint32_t domain, const std::string& program);

// The echo role: answers pings and counts streams on each way until SIGTERM or SIGINT;
// secured ways join with their identities from `keystore`.
int run_echo(uint32_t domain, const std::string& prefix, const std::vector<std::string>& ways,
             const std::string& keystore);

}  // namespace bench
