// Everything one run measured, as the console table and as JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Json.h"
#include "Stats.h"
#include "bus/BusBench.h"
#include "ddsperf/Ddsperf.h"
#include "node/NodeBench.h"

namespace bench {

struct DdsperfCell {
    size_t size = 0;
    std::string mode;  // "b2b" or "100Hz"
    Summary half_rtt;  // µs
};

struct Results {
    std::string kind;     // "full" or "quick"
    std::string started;  // local time
    double elapsed_s = 0;
    std::optional<PeriodFigures> period;
    BusFigures bus;
    BusFigures settings;  // heartbeat × NACK suppression, raw Fast DDS and Varnel
    std::vector<DdsperfCell> ddsperf_latency;
    std::optional<LoadFigures> load;
    std::vector<ThroughputFigure> ddsperf_streams;  // by size, batched and not
    std::optional<StartupFigures> startup;
    std::vector<std::string> notes;  // retries, disturbances, failed sections
};

// The goals, each with whether this run met it.
struct Goal {
    std::string name;
    std::string figure;  // the measured value against the bound
    bool met = false;
    // The same figure for raw Fast DDS at its best settings ("fastdds:best") in this run,
    // where it applies: how much of a missed goal is Fast DDS's own floor.
    std::string fastdds_best;
    // Varnel against raw Fast DDS with its handler on a thread of its own ("fastdds:handoff"),
    // the design a handler needs that must not stall Fast DDS's threads.
    std::string against_handoff;
};
std::vector<Goal> goals(const Results& r);

std::string render_table(const Results& r);

// "16 B", "4 KiB", "16 MiB".
std::string size_label(size_t size);
// What a way is, for readers: "Varnel", "Fast DDS at its best settings", … (else its name).
std::string way_label(const std::string& way);
JsonObject render_json(const Results& r);

}  // namespace bench
