// Cyclone DDS's ddsperf (Debian's cyclonedds-tools) as the yardstick a user might pick
// instead, kept on 127.0.0.1 without multicast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Stats.h"

namespace bench {

// One per-second line of `ddsperf ping`: round-trip times in µs.
struct PingInterval {
    double mean = 0, min = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
    uint64_t count = 0;
};
std::optional<PingInterval> parse_ping_line(const std::string& line);

// One per-second line of `ddsperf sub`.
struct SubInterval {
    double time_s = 0;
    uint64_t total = 0;
    uint64_t lost = 0;
};
std::optional<SubInterval> parse_sub_line(const std::string& line);

// Half round trips over the intervals: ddsperf prints only per-second percentiles, so
// p50 and p99 are their means weighted by count; min and max are exact.
Summary combine_half_rtt(const std::vector<PingInterval>& intervals);

// CYCLONEDDS_URI content: the 127.0.0.1 interface, no multicast, peers at 127.0.0.1.
std::string cyclone_config();

// ping/pong for `seconds`, `rate_hz` pings a second (0: next ping when the pong is in).
Summary ddsperf_latency(uint32_t domain, size_t size, double rate_hz, double seconds);

struct ThroughputFigure {
    size_t size = 16;       // payload bytes
    bool batching = true;   // ddsperf as it ships; false: its write batching switched off
    double per_second = 0;  // samples received per second after the first interval
    uint64_t received = 0;
    uint64_t lost = 0;
};
// `ddsperf pub` as fast as it can, reliable keep-all, to `ddsperf sub`. Without `batching`,
// both run with `nobatch_library` preloaded, which turns ddsperf's write batching off.
ThroughputFigure ddsperf_throughput(uint32_t domain, size_t size, double seconds, bool batching = true,
                                    const std::string& nobatch_library = "");

// The preload library beside this program (built from ddsperf/nobatch.c).
std::string nobatch_library_path();

}  // namespace bench
