// Measurements of the test node itself (test-main, domain 0) with test-services as
// its peers: send period, throughput with zero loss, memory, start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Stats.h"

namespace bench {

struct NodePrograms {
    std::string test_main;
    std::string test_services;
    std::string bench;  // this program, for its sleep-loop role
    // A Fast DDS XML profile for test-main and test-services, to try a transport or QoS
    // change without rebuilding the library; empty: the library's own settings.
    std::string profile;
};

struct PeriodFigures {
    Summary node_ms;   // periods between test-main's send lines
    Summary sleep_ms;  // periods of the bare sleep_for(10 ms) loop, seen the same way
    double mean_ratio = 0;
    double node_jitter_us = 0;  // p99 − p50
    double sleep_jitter_us = 0;
    bool numbering_ok = true;             // send lines numbered 1, 2, 3 … without a gap
    std::vector<double> node_periods_ms;  // every period, for the plots
    std::vector<double> sleep_periods_ms;
};
// Both loops run side by side for `seconds`; the first half second is left out.
PeriodFigures measure_send_period(const NodePrograms& programs, double seconds);

struct LoadRun {
    uint64_t rounds = 0;    // each round: every one of the ten services sends one command
    uint64_t reports = 0;   // summary reports the node printed for them
    double per_second = 0;  // commands collected per second, first to last report
    bool foreign = false;   // a report showed a payload that was not ours
    long rss_kib = -1;      // the node's RSS once the run had drained
    long anon_kib = -1;     // of it, its own memory (heap, stacks)
    long shmem_kib = -1;    // of it, pages of the bus's shared-memory segments, its peers' too
    std::string problem;    // why the run did not end as it should; empty when it did
};
struct LoadFigures {
    long idle_rss_kib = -1;  // before the first run
    long idle_anon_kib = -1;
    long idle_shmem_kib = -1;
    std::vector<LoadRun> runs;
    double per_second = 0;  // median over the runs
    bool complete = true;   // every run: one report per round, no foreign payloads, no problem
};
// One node, idle for `idle_s` after its first send, then `runs` full-load runs of `rounds`
// rounds, ten services sending as fast as they can.
LoadFigures measure_load(const NodePrograms& programs, uint64_t rounds, int runs, double idle_s);

struct StartupFigures {
    Summary first_send_ms;     // exec → first send line
    Summary first_command_ms;  // exec → first summary report, the peer already sending
    int failures = 0;          // starts that showed no send line or report within 20 s
};
StartupFigures measure_startup(const NodePrograms& programs, int runs);

// Waits up to `timeout_s` until no test-main or test-services of someone else runs
// (they share domain 0 with ours); returns whether the domain became quiet.
bool wait_for_quiet_domain0(double timeout_s);

// The sleep-loop role: prints "tick N" and sleeps 10 ms, until killed.
int run_sleep_loop();

}  // namespace bench
