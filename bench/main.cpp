// varnel-bench: measures the bus client and the test node against raw Fast DDS and
// Cyclone DDS's ddsperf in one run, prints one table and optionally writes JSON.
// scripts/bench builds it in Release and runs it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>

#include "Child.h"
#include "Clock.h"
#include "DomainLock.h"
#include "Plots.h"
#include "Report.h"
#include "bus/Endpoint.h"

namespace {

using namespace bench;
// A DDS domain that no test or other benchmark on this host is using, for each section.
using testsupport::DomainLock;

struct Plan {
    BusPlan bus;
    BusPlan settings;  // the heartbeat / NACK-suppression trade, raw Fast DDS beside Varnel
    // Seconds for one size with the next ping sent as soon as the pong is in; the large sizes get
    // extra time on top.
    double ddsperf_b2b_s = 0;
    double ddsperf_paced_s = 0;
    double period_s = 0;
    // Commands per load run; a run counts as complete only if test-main prints exactly this many
    // reports.
    uint64_t load_rounds = 0;
    int load_runs = 0;
    // Rest between test-main's first send line and the reading of its idle memory.
    double load_idle_s = 0;
    double ddsperf_throughput_s = 0;  // per size, batched and not
    int startup_runs = 0;
    // Longest wait for domain 0 to fall quiet; 0 still looks once but does not wait.
    double quiet_wait_s = 0;
};

// Raw Fast DDS at each heartbeat period and NACK suppression, everything else the bus
// client's, and Varnel with its own: latency and stream rate in one run.
BusPlan settings_plan(size_t back_to_back, size_t paced, size_t rounds, double stream_seconds) {
    BusPlan b;
    b.latency_ways = {"varnel"};
    for (const int hb : {5, 20, 100}) {
        for (const int nack : {0, 5}) {
            b.latency_ways.push_back("fastdds:hb=" + std::to_string(hb) + ":nack=" + std::to_string(nack));
        }
    }
    b.paced_ways = b.latency_ways;
    b.stream_ways = b.latency_ways;
    b.sizes = {16};
    b.back_to_back = back_to_back;
    b.paced = paced;
    b.rounds = rounds;
    b.stream_sizes = {16};
    b.stream_seconds = stream_seconds;
    return b;
}

Plan full_plan() {
    Plan p;
    p.settings = settings_plan(2000, 200, 4, 1.5);
    p.bus.latency_ways = {"varnel",          "fastdds",        "fastdds:untuned", "fastdds:untuned:nack=5",
                          "fastdds:handoff", "fastdds:spin=0", "varnel:filter",   "varnel:secure"};
    p.bus.paced_ways = {"varnel", "fastdds", "fastdds:untuned", "fastdds:handoff", "varnel:secure"};
    p.bus.sizes = {16, 4096, 65536};
    p.bus.back_to_back = 5000;
    p.bus.paced = 400;
    p.bus.rounds = 10;
    p.bus.large_ways = {"varnel", "fastdds", "fastdds:udp", "fastdds:untuned:udp"};
    p.bus.large_sizes = {1 << 20, 16 << 20};
    p.bus.large_count = 12;
    p.bus.stream_ways = {"varnel",
                         "fastdds",
                         "fastdds:untuned",
                         "fastdds:udp",
                         "fastdds:untuned:udp",
                         "fastdds:queue=512",
                         "fastdds:sndbuf=98304",
                         "fastdds:handoff",
                         "varnel:filter",
                         "varnel:secure"};
    p.bus.stream_sizes = {16, 4096, 65536, 1 << 20};
    p.bus.stream_seconds = 1.5;
    p.ddsperf_b2b_s = 5;
    p.ddsperf_paced_s = 5;
    p.period_s = 20;
    p.load_rounds = 10000;
    p.load_runs = 3;
    p.load_idle_s = 2;
    p.ddsperf_throughput_s = 6;
    p.startup_runs = 5;
    p.quiet_wait_s = 10;
    return p;
}

Plan quick_plan() {
    Plan p;
    p.settings = settings_plan(400, 20, 2, 0.6);
    p.bus.latency_ways = {"varnel", "fastdds", "fastdds:untuned", "fastdds:handoff", "varnel:secure"};
    p.bus.paced_ways = {"varnel", "fastdds", "fastdds:handoff"};
    p.bus.sizes = {16, 65536};
    p.bus.back_to_back = 600;
    p.bus.paced = 100;  // its p99 is the second highest of them; with 40 it was the highest
    p.bus.rounds = 4;
    p.bus.stream_ways = {"varnel", "fastdds", "fastdds:untuned", "fastdds:handoff", "varnel:secure"};
    p.bus.stream_seconds = 0.6;
    p.ddsperf_b2b_s = 2;
    p.ddsperf_paced_s = 2;
    p.period_s = 2;
    p.load_rounds = 1000;
    p.load_runs = 2;
    p.load_idle_s = 1;
    p.ddsperf_throughput_s = 3;
    p.startup_runs = 2;
    p.quiet_wait_s = 0;
    return p;
}

// Progress goes to stderr so that stdout carries nothing but the table and can be redirected
// alone.
void say(const std::string& text) {
    const std::string line = "varnel-bench: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// std::localtime hands back storage shared by the whole process, so run_all calls this before a
// section starts any work. The text takes 16 characters of the buffer.
std::string local_time() {
    const std::time_t t = std::time(nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", std::localtime(&t));
    return buf;
}

// Runs one section; a failure becomes a note instead of ending the whole run.
void section(Results& r, const std::string& name, const std::function<void()>& body) {
    say(name + "…");
    const int64_t t0 = now_ns();
    // The body writes straight into the results, so what it stored before throwing stays. If the
    // second ddsperf size fails, the first size's figures are still reported and the rest of that
    // section is skipped.
    try {
        body();
        // Adding 0.5 before the cut to int rounds to the nearest second: 12.6 s shows as 13, 12.4
        // s as 12.
        say(name + ": " + std::to_string(static_cast<int>(static_cast<double>(now_ns() - t0) / 1e9 + 0.5)) +
            " s");
    } catch (const std::exception& e) {
        r.notes.push_back(name + " failed: " + e.what());
        say(name + " failed: " + e.what());
    }
}

// Does not hold the measurement back for good: once the wait is used up it leaves a note and the
// caller measures anyway.
void domain0_courtesy(Results& r, const Plan& plan, const std::string& name) {
    if (!wait_for_quiet_domain0(plan.quiet_wait_s)) {
        r.notes.push_back(name +
                          ": another test-main or test-services was running on domain 0; figures may be "
                          "disturbed");
    }
}

// Ad-hoc choices for looking into one figure; empty: the plan's own.
struct Overrides {
    std::vector<std::string> ways;
    std::vector<std::string> stream_ways;
    std::vector<size_t> sizes;
    // -1 stands for "not given", because 0 is a value a user may ask for. main refuses negative
    // input, so testing for >= 0 tells the two apart.
    int64_t pings = -1;  // back-to-back samples per way and size
    int64_t paced = -1;  // paced samples per way and size
    double stream = -1;  // stream seconds per way
    std::string node_profile;
};

int run_all(bool quick, const std::string& json_file, const std::string& plot_dir,
            const std::set<std::string>& only, const Overrides& o) {
    // Both ways of the comparison must use the same transports, whatever the shell says.
    ::setenv("VARNEL_SCOPE", "host", 1);
    ::unsetenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    ::unsetenv("ROS_DISCOVERY_SERVER");
    open_by_default();
    Plan plan = quick ? quick_plan() : full_plan();
    if (!o.ways.empty()) {
        plan.bus.latency_ways = o.ways;
        plan.bus.paced_ways = o.ways;
        plan.bus.large_ways = o.ways;
    }
    if (!o.stream_ways.empty()) {
        plan.bus.stream_ways = o.stream_ways;
    }
    if (!o.sizes.empty()) {
        plan.bus.sizes = o.sizes;
        plan.bus.large_sizes.clear();
    }
    if (o.pings >= 0) {
        plan.bus.back_to_back = static_cast<size_t>(o.pings);
    }
    if (o.paced >= 0) {
        plan.bus.paced = static_cast<size_t>(o.paced);
    }
    if (o.stream >= 0) {
        plan.bus.stream_seconds = o.stream;
    }
    const int64_t t0 = now_ns();
    Results r;
    r.kind = quick ? "quick" : "full";
    r.started = local_time();
    const std::string dir = own_bin_dir();
    const NodePrograms programs{dir + "/test-main", dir + "/test-services", dir + "/varnel-bench",
                                o.node_profile};
    if (!o.node_profile.empty()) {
        r.notes.push_back("test-main and test-services ran with the Fast DDS profile " + o.node_profile);
    }
    // The bus client's idle plan (lib/src/endpoints/Idle.h) is process-wide; the table says when it is not
    // its own.
    if (const char* idle = std::getenv("VARNEL_IDLE"); idle != nullptr && *idle != '\0') {
        r.notes.push_back(std::string("the Varnel ways ran with VARNEL_IDLE=") + idle);
    }
    auto wanted = [&only](const std::string& s) { return only.empty() || only.count(s) != 0; };

    if (wanted("bus")) {
        section(r, "latency and streams through Varnel and Fast DDS", [&] {
            DomainLock domain;
            r.bus = measure_bus(plan.bus, domain.id(), programs.bench);
            r.notes.insert(r.notes.end(), r.bus.notes.begin(), r.bus.notes.end());
        });
    }
    if (wanted("settings")) {
        section(r, "heartbeat and NACK-suppression settings", [&] {
            DomainLock domain;
            r.settings = measure_bus(plan.settings, domain.id(), programs.bench);
            r.notes.insert(r.notes.end(), r.settings.notes.begin(), r.settings.notes.end());
        });
    }
    if (wanted("ddsperf")) {
        section(r, "latency through ddsperf", [&] {
            DomainLock domain;
            for (const size_t size : plan.bus.sizes) {
                r.ddsperf_latency.push_back(
                    {size, "b2b", ddsperf_latency(domain.id(), size, 0, plan.ddsperf_b2b_s)});
                r.ddsperf_latency.push_back(
                    {size, "100Hz",
                     ddsperf_latency(domain.id(), size, plan.bus.rate_hz, plan.ddsperf_paced_s)});
            }
            // A 16 MiB round trip takes ddsperf about half a second; give it a few.
            for (const size_t size : plan.bus.large_sizes) {
                r.ddsperf_latency.push_back(
                    {size, "b2b",
                     ddsperf_latency(domain.id(), size, 0, plan.ddsperf_b2b_s + (size >> 20) / 4.0)});
            }
        });
        section(r, "throughput through ddsperf", [&] {
            DomainLock domain;
            const std::string nobatch = nobatch_library_path();
            for (const size_t size : plan.bus.stream_sizes) {
                for (const bool batching : {true, false}) {
                    r.ddsperf_streams.push_back(
                        ddsperf_throughput(domain.id(), size, plan.ddsperf_throughput_s, batching, nobatch));
                }
            }
        });
    }
    if (wanted("period")) {
        section(r, "send period", [&] {
            domain0_courtesy(r, plan, "send period");
            r.period = measure_send_period(programs, plan.period_s);
            if (!r.period->numbering_ok) {
                r.notes.push_back("send period: send lines were missing; measured again");
                r.period = measure_send_period(programs, plan.period_s);
            }
        });
    }
    if (wanted("load")) {
        section(r, "throughput and memory of test-main", [&] {
            domain0_courtesy(r, plan, "throughput");
            r.load = measure_load(programs, plan.load_rounds, plan.load_runs, plan.load_idle_s);
            if (!r.load->complete) {
                std::string why;
                for (const auto& run : r.load->runs) {
                    why += run.foreign ? "; someone else's commands reached the node" : "";
                    why += run.reports != run.rounds ? "; " + std::to_string(run.reports) + " of " +
                                                           std::to_string(run.rounds) + " reports"
                                                     : "";
                    why += run.problem.empty() ? "" : "; " + run.problem;
                }
                r.notes.push_back("throughput, first try" + why + "; measured again");
                domain0_courtesy(r, plan, "throughput");
                r.load = measure_load(programs, plan.load_rounds, plan.load_runs, plan.load_idle_s);
            }
        });
    }
    if (wanted("startup")) {
        section(r, "start-up of test-main", [&] {
            domain0_courtesy(r, plan, "start-up");
            r.startup = measure_startup(programs, plan.startup_runs);
            if (r.startup->failures > 0) {
                r.notes.push_back("start-up: " + std::to_string(r.startup->failures) +
                                  " starts showed nothing within 20 s and were tried again");
            }
        });
    }

    r.elapsed_s = static_cast<double>(now_ns() - t0) / 1e9;
    const std::string table = render_table(r);
    std::fwrite(table.data(), 1, table.size(), stdout);
    if (!json_file.empty()) {
        std::ofstream out(json_file);
        out << render_json(r).text() << "\n";
        if (!out) {
            say("cannot write " + json_file);
            return 1;
        }
    }
    if (!plot_dir.empty()) {
        for (const auto& png : write_plots(r, plot_dir)) {
            say("wrote " + plot_dir + "/" + png);
        }
    }
    return r.notes.empty() ? 0 : 0;
}

// Being a set, the result is sorted and free of duplicates, and empty items are dropped:
// "load,,bus,load" gives bus, load. An empty list gives an empty set.
std::set<std::string> split(const std::string& list) {
    std::set<std::string> out;
    std::stringstream s(list);
    for (std::string item; std::getline(s, item, ',');) {
        if (!item.empty()) {
            out.insert(item);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Measures Varnel and test-main against raw Fast DDS and ddsperf; prints one table."};
    bool quick = false;
    std::string json_file;
    std::string only;
    app.add_flag("--quick", quick, "a shorter run (about half a minute)");
    app.add_option("--json", json_file, "also write the figures to this file as JSON");
    std::string plot_dir;
    app.add_option("--plot", plot_dir, "also draw PNG plots with gnuplot into this directory");
    app.add_option("--only", only,
                   "sections to run: bus, settings, ddsperf, period, load, startup (comma-separated)")
        ->check([](const std::string& list) {
            for (const auto& s : split(list)) {
                if (!std::set<std::string>{"bus", "settings", "ddsperf", "period", "load", "startup"}.count(
                        s)) {
                    return "unknown section '" + s + "'";
                }
            }
            return std::string();
        });

    Overrides overrides;
    auto known_way = [](const std::string& name) {
        try {
            way_named(name);
            return std::string();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
    };
    app.add_option("--ways", overrides.ways,
                   "latency through these ways instead: varnel, fastdds, or either with changes, e.g. "
                   "fastdds:hb=5:depth=1000, varnel:secure (see bus/Endpoint.h)")
        ->delimiter(',')
        ->check(known_way);
    app.add_option("--stream-ways", overrides.stream_ways, "streams through these ways instead")
        ->delimiter(',')
        ->check(known_way);
    app.add_option(
           "--sizes", overrides.sizes,
           "latency payload sizes in bytes instead (each at least 16, at most 16 MiB; no large-message "
           "cells then)")
        ->delimiter(',')
        ->check(CLI::Range(size_t{16}, size_t{16} << 20));

    app.add_option("--pings", overrides.pings, "back-to-back pings per way and size instead")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--paced", overrides.paced, "paced pings per way and size instead")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--stream", overrides.stream, "stream seconds per way instead")
        ->check(CLI::NonNegativeNumber);

    app.add_option("--node-profile", overrides.node_profile,
                   "run test-main and test-services with this Fast DDS XML profile (to try a change)")
        ->check(CLI::ExistingFile);

    // The roles this program plays as a child of itself.
    uint32_t domain = 0;
    std::string prefix;
    std::string ways;
    auto* echo = app.add_subcommand("echo", "answer pings (a child of the latency section)")->group("");
    echo->add_option("--domain", domain)->required();
    echo->add_option("--prefix", prefix)->required();
    echo->add_option("--ways", ways)->required();
    std::string keystore;
    echo->add_option("--keystore", keystore);
    auto* sleep_loop = app.add_subcommand("sleep-loop", "print a line every 10 ms (a child)")->group("");

    CLI11_PARSE(app, argc, argv);
    if (!overrides.node_profile.empty()) {
        overrides.node_profile = std::filesystem::absolute(overrides.node_profile).string();
    }
    try {
        if (*echo) {
            const auto names = split(ways);
            return run_echo(domain, prefix, std::vector<std::string>(names.begin(), names.end()), keystore);
        }
        if (*sleep_loop) {
            return run_sleep_loop();
        }
        return run_all(quick, json_file, plot_dir, split(only), overrides);
    } catch (const std::exception& e) {
        say(e.what());
        return 1;
    }
}
