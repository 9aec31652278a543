/*
 * Runs the ddsperf program as child processes, ping against pong for latency and pub against sub
 * for throughput, and turns its printed figures into the bench's own. Output lines are collected
 * while the children run and parsed after they are stopped. Lines that hold no figures are
 * skipped, and a run that yields too few throws with the last lines of output. Both ends of a run
 * get the same domain and the same Cyclone DDS settings.
 */
#include "Ddsperf.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "Child.h"

namespace bench {

namespace {

const std::string kDdsperf = "/usr/bin/ddsperf";

// An empty LD_PRELOAD preloads nothing, so the default leaves ddsperf as it is.
std::map<std::string, std::string> cyclone_env(const std::string& preload = "") {
    return {{"CYCLONEDDS_URI", cyclone_config()}, {"LD_PRELOAD", preload}};
}

// ddsperf prints its first figures after one second and none for a run of one second.
std::string seconds_arg(double s) {
    // Rounds to the nearest whole second: 2.6 becomes 3, and 0.4 is raised to 2.
    return std::to_string(std::max(2, static_cast<int>(s + 0.5)));
}

// Collects a child's lines for parsing once it is done.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    Child::LineHandler handler() {
        // The handler keeps a pointer to this object, so a Lines must be declared before the Child
        // that uses it and thus be destroyed after it.
        return [this](const std::string& line, int64_t) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }
};

// The last five lines at most, each indented on a line of its own, to end an error message.
std::string tail(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
        out += "\n  " + lines[i];
    }
    return out;
}

}  // namespace

std::string cyclone_config() {
    return "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
           "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
           "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>50</MaxAutoParticipantIndex>"
           "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
}

std::optional<PingInterval> parse_ping_line(const std::string& line) {
    // Compiled once, on first use. The search may match anywhere in the line, so whatever is
    // printed before " size" does not matter.
    static const std::regex re(
        R"( size \d+ mean ([\d.]+)us min ([\d.]+)us 50% ([\d.]+)us 90% ([\d.]+)us 99% ([\d.]+)us max ([\d.]+)us cnt (\d+))");
    std::smatch m;
    if (!std::regex_search(line, m, re)) {
        return std::nullopt;
    }
    PingInterval p;
    p.mean = std::stod(m[1]);
    p.min = std::stod(m[2]);
    p.p50 = std::stod(m[3]);
    p.p90 = std::stod(m[4]);
    p.p99 = std::stod(m[5]);
    p.max = std::stod(m[6]);
    p.count = std::stoull(m[7]);
    return p;
}

std::optional<SubInterval> parse_sub_line(const std::string& line) {
    static const std::regex re(R"(\] ([\d.]+) +size \d+ total (\d+) lost (\d+) delta)");
    std::smatch m;
    if (!std::regex_search(line, m, re)) {
        return std::nullopt;
    }
    SubInterval s;
    // The time and the running totals are kept, as the rate is later worked out from the
    // difference between two of these lines.
    s.time_s = std::stod(m[1]);
    s.total = std::stoull(m[2]);
    s.lost = std::stoull(m[3]);
    return s;
}

// Merges the intervals into one summary, weighting each by its number of samples, and halves the
// round trips. Means of 20 µs over 100 samples and 40 µs over 300 give 14000 / 400 = 35, reported
// as 17.5. The percentiles are weighted averages of the intervals' percentiles, not percentiles of
// the whole run, whose single samples are not printed.
Summary combine_half_rtt(const std::vector<PingInterval>& intervals) {
    Summary s;
    double weight = 0;
    for (const auto& p : intervals) {
        if (p.count == 0) {
            continue;
        }
        const double w = static_cast<double>(p.count);
        // The first interval that counts sets the minimum, since the initial 0 would otherwise win
        // every comparison.
        s.min = weight == 0 ? p.min : std::min(s.min, p.min);
        s.max = std::max(s.max, p.max);
        s.mean += p.mean * w;
        s.p50 += p.p50 * w;
        s.p99 += p.p99 * w;
        weight += w;
        s.count += p.count;
    }
    if (weight == 0) {
        return Summary{};
    }
    s.mean /= weight;
    s.p50 /= weight;
    s.p99 /= weight;
    for (double* v : {&s.mean, &s.min, &s.p50, &s.p99, &s.max}) {
        *v /= 2;
    }
    return s;
}

Summary ddsperf_latency(uint32_t domain, size_t size, double rate_hz, double seconds) {
    const std::string d = std::to_string(domain);
    Lines pong_lines;
    // Pong is given 15 seconds more than ping, so that it is still there to answer while ping
    // waits for its match and then measures.
    Child pong(kDdsperf, {"-i", d, "-D", seconds_arg(seconds + 15), "pong"}, pong_lines.handler(),
               cyclone_env());
    std::vector<std::string> ping_args = {
        "-i", d, "-Qminmatch:1", "-Qinitwait:10", "-D", seconds_arg(seconds), "ping"};
    // A rate of zero or less leaves the argument out, and ddsperf then pings at its own default
    // pace.
    if (rate_hz > 0) {
        ping_args.push_back(std::to_string(static_cast<int>(rate_hz)) + "Hz");
    }
    ping_args.insert(ping_args.end(), {"size", std::to_string(size)});
    Lines ping_lines;
    Child ping(kDdsperf, ping_args, ping_lines.handler(), cyclone_env());
    // The limit is the measuring time plus 20 seconds, to leave room for start-up and matching.
    const int status = ping.wait_exit(std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000));
    ping.stop();
    pong.stop();
    const auto lines = ping_lines.take();
    std::vector<PingInterval> intervals;
    for (const auto& line : lines) {
        if (auto p = parse_ping_line(line)) {
            intervals.push_back(*p);
        }
    }
    if (status != 0 || intervals.empty()) {
        throw std::runtime_error("varnel-bench: ddsperf ping (size " + std::to_string(size) +
                                 ") ended with status " + std::to_string(status) + " and " +
                                 std::to_string(intervals.size()) + " figures:" + tail(lines));
    }
    return combine_half_rtt(intervals);
}

// Finds the preload library relative to the running program. It checks that the file can be read
// because the loader only warns about a preload it cannot open, and the run would then go on with
// batching.
std::string nobatch_library_path() {
    const std::string path = own_bin_dir() + "/../lib/libvarnel-ddsperf-nobatch.so";
    if (::access(path.c_str(), R_OK) != 0) {
        throw std::runtime_error("varnel-bench: " + path + " is missing (build the bench again)");
    }
    return path;
}

ThroughputFigure ddsperf_throughput(uint32_t domain, size_t size, double seconds, bool batching,
                                    const std::string& nobatch_library) {
    const std::string d = std::to_string(domain);
    if (!batching && nobatch_library.empty()) {
        throw std::invalid_argument("varnel-bench: ddsperf without batching needs the preload library");
    }
    // Publisher and subscriber get the same preload, so the setting holds for both ends.
    const std::string preload = batching ? "" : nobatch_library;
    // The subscriber ends first, so that each of its intervals had the publisher running.
    Lines sub_lines;
    Child sub(kDdsperf, {"-i", d, "-k", "all", "-D", seconds_arg(seconds), "sub"}, sub_lines.handler(),
              cyclone_env(preload));
    Child pub(kDdsperf,
              {"-i", d, "-k", "all", "-Qminmatch:1", "-Qinitwait:10", "-D", seconds_arg(seconds + 15), "pub",
               "size", std::to_string(size)},
              nullptr, cyclone_env(preload));
    const int status = sub.wait_exit(std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 20000));
    sub.stop();
    pub.stop();
    const auto lines = sub_lines.take();
    std::vector<SubInterval> intervals;
    for (const auto& line : lines) {
        if (auto s = parse_sub_line(line)) {
            intervals.push_back(*s);
        }
    }
    // A rate needs two points, so a single interval is not enough.
    if (intervals.size() < 2) {
        throw std::runtime_error("varnel-bench: ddsperf sub ended with status " + std::to_string(status) +
                                 " and too few figures:" + tail(lines));
    }
    ThroughputFigure t;
    t.size = size;
    t.batching = batching;
    const SubInterval& first = intervals.front();
    const SubInterval& last = intervals.back();
    t.received = last.total;
    t.lost = last.lost;
    // Counting from the first interval leaves out the start-up before it: totals of 1000 at 1 s
    // and 9000 at 5 s give 8000 / 4 = 2000 per second. The received and lost figures above still
    // cover the whole run.
    t.per_second = static_cast<double>(last.total - first.total) / (last.time_s - first.time_s);
    return t;
}

}  // namespace bench
