#include "Report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Table.h"
#include "endpoints/Qos.h"

namespace bench {

namespace {

constexpr double kPeriodGoal = 1.003;
constexpr double kLayerGoal = 1.05;
// RSS moves by a few pages between equal runs (allocator arenas, thread stacks);
// more than this between the first and the last full-load run counts as growth.
constexpr long kRssNoiseKib = 256;
// Idle RSS of test-main, at most.
constexpr long kIdleRssGoalKib = 32 * 1024;
// What a 100 Hz exchange may cost the measuring process, at most: a share of one core.
constexpr double kPacedCpuGoal = 0.02;
// The bus client's 16 B stream against ddsperf without write batching, at least.
constexpr double kStreamGoal = 0.8;

// Stands for a ratio that cannot be formed. Comparisons with NaN using <= or >= are false, so a
// goal that rests on one comes out as missed, not met.
const double kNone = std::numeric_limits<double>::quiet_NaN();

// Any mode other than "b2b" is shown as it is after "at ", so a new mode needs no change here.
std::string mode_label(const std::string& mode) {
    return mode == "b2b" ? "back to back" : "at " + mode;
}

// Needs an exact match of all three fields, so "fastdds" does not find "fastdds:udp". Returns the
// first match, or null if the run did not measure that cell; callers have to check.
const LatencyCell* find_cell(const Results& r, const std::string& way, size_t size, const std::string& mode) {
    for (const auto& c : r.bus.latency) {
        if (c.way == way && c.size == size && c.mode == mode) {
            return &c;
        }
    }
    return nullptr;
}

// These cells have no way to match, just size and mode. Null when ddsperf was not run for the
// pair.
const DdsperfCell* find_ddsperf(const Results& r, size_t size, const std::string& mode) {
    for (const auto& c : r.ddsperf_latency) {
        if (c.size == size && c.mode == mode) {
            return &c;
        }
    }
    return nullptr;
}

// Batched and unbatched runs of one size are separate entries, so the flag is part of the key.
const ThroughputFigure* find_ddsperf_stream(const Results& r, size_t size, bool batching) {
    for (const auto& t : r.ddsperf_streams) {
        if (t.size == size && t.batching == batching) {
            return &t;
        }
    }
    return nullptr;
}

// Returns a stream even if it stalled or lost messages; callers look at ended and the counts
// themselves.
const StreamFigure* find_stream(const Results& r, const std::string& way, size_t size) {
    for (const auto& st : r.bus.streams) {
        if (st.way == way && st.size == size) {
            return &st;
        }
    }
    return nullptr;
}

// A prefix test: "fastdds" and "fastdds:best:udp" match, "varnel:secure" does not. A new raw way
// has to start with "fastdds" to be considered for the best figures.
bool raw_fastdds(const std::string& way) {
    return way.rfind("fastdds", 0) == 0;
}

// Raw Fast DDS at its best in this run: the raw way with the lowest p50 in the cell (every
// raw way the run measured there; the bus client's own settings are not the best for all).
const LatencyCell* best_raw_cell(const Results& r, size_t size, const std::string& mode) {
    const LatencyCell* best = nullptr;
    for (const auto* figures : {&r.bus, &r.settings}) {
        for (const auto& c : figures->latency) {
            if (raw_fastdds(c.way) && c.size == size && c.mode == mode &&
                (best == nullptr || c.one_way.p50 < best->one_way.p50)) {
                best = &c;
            }
        }
    }
    return best;
}

// The raw way with the highest rate that ended and lost nothing, over shared memory and UDP.
// (The settings section's raw ways count too.)
const StreamFigure* best_raw_stream(const Results& r, size_t size) {
    const StreamFigure* best = nullptr;
    for (const auto* figures : {&r.bus, &r.settings}) {
        for (const auto& st : figures->streams) {
            if (raw_fastdds(st.way) && st.size == size && st.ended && st.received == st.sent &&
                (best == nullptr || st.per_second > best->per_second)) {
                best = &st;
            }
        }
    }
    return best;
}

bool complete(const StreamFigure& st) {
    return st.ended && st.received == st.sent && st.in_order;
}

std::string percent(double share) {
    return fixed(100 * share, 2) + " %";
}

// A zero, negative or NaN divisor gives kNone instead of an infinity, which would pass a "≥" goal.
double ratio(double a, double b) {
    return b > 0 ? a / b : kNone;
}

std::string yes_no(bool met) {
    return met ? "met" : "MISSED";
}

// The latency cells in measuring order, one entry per size and mode.
std::vector<std::pair<size_t, std::string>> latency_keys(const Results& r) {
    std::vector<std::pair<size_t, std::string>> keys;
    for (const auto& c : r.bus.latency) {
        const std::pair<size_t, std::string> key{c.size, c.mode};
        bool seen = false;
        for (const auto& k : keys) {
            // Once true, seen stays true for the remaining keys.
            seen = seen || k == key;
        }
        if (!seen) {
            keys.push_back(key);
        }
    }
    return keys;
}

// The ways in measuring order.
std::vector<std::string> latency_ways(const Results& r) {
    std::vector<std::string> ways;
    for (const auto& c : r.bus.latency) {
        if (std::find(ways.begin(), ways.end(), c.way) == ways.end()) {
            ways.push_back(c.way);
        }
    }
    return ways;
}

// Compares the last run with the first, not with the idle figure, so what the first run allocates
// does not count. Runs at 51200, 51350 and 51400 KiB give 200. The result is negative if RSS fell,
// and 0 with fewer than two runs, where there is nothing to compare.
long memory_growth_kib(const LoadFigures& f) {
    return f.runs.size() < 2 ? 0 : f.runs.back().rss_kib - f.runs.front().rss_kib;
}

// The count is converted to double like the other figures; integers up to 2^53 survive that
// exactly.
JsonObject summary_json(const Summary& s) {
    JsonObject o;
    o.set("count", static_cast<double>(s.count))
        .set("mean", s.mean)
        .set("min", s.min)
        .set("p50", s.p50)
        .set("p99", s.p99)
        .set("max", s.max);
    return o;
}

}  // namespace

// Uses a larger unit only for whole multiples, so no size is rounded: 1048576 gives "1 MiB", 2048
// gives "2 KiB", and 1536 stays "1536 B". One KiB more than 1 MiB gives "1025 KiB".
std::string size_label(size_t size) {
    if (size >= (1 << 20) && size % (1 << 20) == 0) {
        return std::to_string(size >> 20) + " MiB";
    }
    if (size >= 1024 && size % 1024 == 0) {
        return std::to_string(size / 1024) + " KiB";
    }
    return std::to_string(size) + " B";
}

// Matches whole names, not prefixes, so each combination of options needs its own entry. An
// unknown way is returned unchanged and shows up under its raw name. The throughput plots also use
// these labels to group points and to build file names, so two ways must not share one.
std::string way_label(const std::string& way) {
    if (way == "varnel")
        return "Varnel";
    if (way == "fastdds")
        return "Fast DDS, same QoS and transports";
    if (way == "varnel:filter")
        return "Varnel, node's kind of filter";
    if (way == "varnel:secure")
        return "Varnel, secured (DDS Security)";
    if (way == "fastdds:handoff")
        return "Fast DDS, handler on a thread of its own";
    if (way == "fastdds:queue=512")
        return "Fast DDS, shared-memory port queue 512 (its default), not 16384";
    if (way == "fastdds:best")
        return "Fast DDS at its best settings";
    if (way == "fastdds:untuned")
        return "Fast DDS, settings before tuning";
    if (way == "fastdds:untuned:nack=5")
        return "Fast DDS, before tuning + NACK suppression 5 ms";
    if (way == "fastdds:untuned:udp")
        return "Fast DDS, before tuning, UDP only (OS socket buffers)";
    if (way == "fastdds:spin=0")
        return "Fast DDS, handler thread woken by a futex";
    if (way == "fastdds:udp")
        return "Fast DDS, same QoS, UDP only";
    if (way == "fastdds:best:udp")
        return "Fast DDS at its best settings, UDP only";
    return way;
}

std::vector<Goal> goals(const Results& r) {
    std::vector<Goal> out;
    if (r.period) {
        out.push_back({"send period: test-main mean / sleep_for(10 ms) mean ≤ " + fixed(kPeriodGoal, 3),
                       fixed(r.period->mean_ratio, 4), r.period->mean_ratio <= kPeriodGoal, "–", ""});
    }
    for (const auto& [size, mode] : latency_keys(r)) {
        const LatencyCell* v = find_cell(r, "varnel", size, mode);
        const LatencyCell* f = find_cell(r, "fastdds", size, mode);
        const LatencyCell* b = best_raw_cell(r, size, mode);
        const LatencyCell* h = find_cell(r, "fastdds:handoff", size, mode);
        const std::string cell = size_label(size) + " " + mode_label(mode);
        if (v && f) {
            const double p50 = ratio(v->one_way.p50, f->one_way.p50);
            const double p99 = ratio(v->one_way.p99, f->one_way.p99);
            // Beside it: raw Fast DDS's own figures, its floor for this cell.
            out.push_back({"latency " + cell + ": Varnel ≤ 1.05 × Fast DDS at p50 and p99",
                           fixed(p50, 3) + " / " + fixed(p99, 3), p50 <= kLayerGoal && p99 <= kLayerGoal,
                           fixed(b->one_way.p50, 1) + " / " + fixed(b->one_way.p99, 1) + " µs",
                           h ? fixed(ratio(v->one_way.p50, h->one_way.p50), 3) + " / " +
                                   fixed(ratio(v->one_way.p99, h->one_way.p99), 3)
                             : "–"});
        }
        if (v && f && mode != "b2b") {
            // What the bus client adds: the raw way's process runs the same participants.
            const double extra = v->cpu_share() - f->cpu_share();
            out.push_back({"CPU " + cell + ": Varnel's measuring process ≤ Fast DDS's + " +
                               percent(kPacedCpuGoal) + " of a core",
                           percent(v->cpu_share()) + " (" + (extra >= 0 ? "+" : "") + percent(extra) + ")",
                           extra <= kPacedCpuGoal, "same QoS " + percent(f->cpu_share()),
                           h ? "handler thread " + percent(h->cpu_share()) : ""});
        }
        const DdsperfCell* d = find_ddsperf(r, size, mode);
        if (v && d) {
            const double p50 = ratio(v->half_rtt.p50, d->half_rtt.p50);
            out.push_back({"latency " + cell + ": Varnel p50 ≤ ddsperf p50 (half round trip)", fixed(p50, 3),
                           p50 <= 1.0, b ? fixed(ratio(b->half_rtt.p50, d->half_rtt.p50), 3) : "", ""});
        }
    }
    const ThroughputFigure* unbatched = find_ddsperf_stream(r, 16, false);
    if (r.load && unbatched) {
        const double x = ratio(r.load->per_second, unbatched->per_second);
        const StreamFigure* b = best_raw_stream(r, 16);
        out.push_back({"throughput: node ≥ ddsperf without batching, every command accounted for",
                       fixed(x, 3) + (r.load->complete ? ", complete" : ", INCOMPLETE"),
                       x >= 1.0 && r.load->complete,
                       b ? "stream " + fixed(ratio(b->per_second, unbatched->per_second), 3) : "", ""});
    }
    const StreamFigure* vs = find_stream(r, "varnel", 16);
    const StreamFigure* best_stream = best_raw_stream(r, 16);
    const StreamFigure* handoff_stream = find_stream(r, "fastdds:handoff", 16);
    if (vs && best_stream) {
        const double x = ratio(vs->per_second, best_stream->per_second);
        out.push_back({"stream 16 B: Varnel ≥ raw Fast DDS's best way in this run, nothing lost",
                       fixed(x, 3) + (complete(*vs) ? ", complete" : ", INCOMPLETE"),
                       x >= 1.0 && complete(*vs),
                       fixed(best_stream->per_second, 0) + "/s (" + best_stream->way + ")",
                       handoff_stream && complete(*handoff_stream)
                           ? fixed(ratio(vs->per_second, handoff_stream->per_second), 3)
                           : "–"});
    }
    if (vs && unbatched) {
        const double x = ratio(vs->per_second, unbatched->per_second);
        out.push_back(
            {"stream 16 B: Varnel ≥ " + fixed(kStreamGoal, 1) + " × ddsperf without batching, nothing lost",
             fixed(x, 3) + (complete(*vs) ? ", complete" : ", INCOMPLETE"), x >= kStreamGoal && complete(*vs),
             best_stream ? fixed(ratio(best_stream->per_second, unbatched->per_second), 3) : "", ""});
    }
    if (r.load) {
        out.push_back({"memory: idle RSS of test-main ≤ " + std::to_string(kIdleRssGoalKib / 1024) + " MiB",
                       std::to_string(r.load->idle_rss_kib) + " KiB", r.load->idle_rss_kib <= kIdleRssGoalKib,
                       "–", ""});
    }
    if (r.load && r.load->runs.size() >= 2) {
        const long growth = memory_growth_kib(*r.load);
        out.push_back({"memory: no RSS growth from the first to the last full-load run",
                       std::to_string(growth) + " KiB", growth <= kRssNoiseKib, "–", ""});
    }
    return out;
}

std::string render_table(const Results& r) {
    std::string out =
        "Varnel benchmarks: " + r.kind + " run, " + r.started + ", " + fixed(r.elapsed_s, 0) + " s\n";

    if (r.period) {
        const auto& p = *r.period;
        Table t({"1. Send period (10 ms loop)", "mean ms", "p50 ms", "p99 ms", "max ms", "jitter p99-p50 µs",
                 "periods"});
        t.add({"test-main send lines", fixed(p.node_ms.mean, 4), fixed(p.node_ms.p50, 4),
               fixed(p.node_ms.p99, 4), fixed(p.node_ms.max, 3), fixed(p.node_jitter_us, 0),
               std::to_string(p.node_ms.count)});
        t.add({"bare sleep_for(10 ms) loop", fixed(p.sleep_ms.mean, 4), fixed(p.sleep_ms.p50, 4),
               fixed(p.sleep_ms.p99, 4), fixed(p.sleep_ms.max, 3), fixed(p.sleep_jitter_us, 0),
               std::to_string(p.sleep_ms.count)});
        out += "\n" + t.text();
        out += "ratio of means " + fixed(p.mean_ratio, 4) + " (goal ≤ " + fixed(kPeriodGoal, 3) + ")" +
               (p.numbering_ok ? "" : "; send lines were missing") + "\n";
    }

    const auto keys = latency_keys(r);
    if (!keys.empty()) {
        Table t({"2. Latency, one way, µs", "Varnel p50", "p99", "max", "Fast DDS p50", "p99", "max",
                 "ratio p50", "ratio p99", "lost"});
        for (const auto& [size, mode] : keys) {
            const LatencyCell* v = find_cell(r, "varnel", size, mode);
            const LatencyCell* f = find_cell(r, "fastdds", size, mode);
            if (!v || !f) {
                continue;
            }
            t.add({size_label(size) + ", " + mode_label(mode), fixed(v->one_way.p50, 1),
                   fixed(v->one_way.p99, 1), fixed(v->one_way.max, 0), fixed(f->one_way.p50, 1),
                   fixed(f->one_way.p99, 1), fixed(f->one_way.max, 0),
                   fixed(ratio(v->one_way.p50, f->one_way.p50), 3),
                   fixed(ratio(v->one_way.p99, f->one_way.p99), 3), std::to_string(v->lost + f->lost)});
        }
        out += "\n" + t.text();
        out += "ratio = Varnel / Fast DDS with the same QoS and transports (goal ≤ " + fixed(kLayerGoal, 2) +
               ")\n";

        const auto ways = latency_ways(r);
        if (ways.size() > 2) {
            std::vector<std::string> header = {"   p50 one way, µs, by way"};
            for (const auto& [size, mode] : keys) {
                header.push_back(size_label(size) + " " + (mode == "b2b" ? "b2b" : mode));
            }
            Table m(header);
            for (const auto& way : ways) {
                std::vector<std::string> row = {way_label(way)};
                for (const auto& [size, mode] : keys) {
                    const LatencyCell* c = find_cell(r, way, size, mode);
                    row.push_back(c ? fixed(c->one_way.p50, 1) : "–");
                }
                m.add(row);
            }
            out += "\n" + m.text();
        }

        // What each way costs the CPU: the measuring process while the cell was measured.
        Table cpu({"   CPU of the measuring process", "Varnel µs/msg", "share of a core", "Fast DDS µs/msg",
                   "share of a core"});
        for (const auto& [size, mode] : keys) {
            const LatencyCell* v = find_cell(r, "varnel", size, mode);
            const LatencyCell* f = find_cell(r, "fastdds", size, mode);
            if (!v || !f) {
                continue;
            }
            cpu.add({size_label(size) + ", " + mode_label(mode), fixed(v->cpu_us_per_message(), 1),
                     percent(v->cpu_share()), fixed(f->cpu_us_per_message(), 1), percent(f->cpu_share())});
        }
        out += "\n" + cpu.text();
        out +=
            "per round trip: the process sends each ping and takes each pong (every thread, Fast DDS's "
            "too); the echo process does the same the other way\n";

        // DDS Security's cost, from the same run: Varnel secured against Varnel open.
        Table sec({"   secured against open, one way, µs", "open p50", "p99", "secured p50", "p99",
                   "ratio p50", "ratio p99", "lost"});
        bool secured = false;
        for (const auto& [size, mode] : keys) {
            const LatencyCell* v = find_cell(r, "varnel", size, mode);
            const LatencyCell* s = find_cell(r, "varnel:secure", size, mode);
            if (!v || !s) {
                continue;
            }
            secured = true;
            sec.add({size_label(size) + ", " + mode_label(mode), fixed(v->one_way.p50, 1),
                     fixed(v->one_way.p99, 1), fixed(s->one_way.p50, 1), fixed(s->one_way.p99, 1),
                     fixed(ratio(s->one_way.p50, v->one_way.p50), 3),
                     fixed(ratio(s->one_way.p99, v->one_way.p99), 3), std::to_string(v->lost + s->lost)});
        }
        if (secured) {
            out += "\n" + sec.text();
        }

        Table d({"3. Latency, half round trip, µs", "Varnel p50", "p99", "max", "ddsperf p50", "p99", "max",
                 "ratio p50"});
        for (const auto& [size, mode] : keys) {
            const LatencyCell* v = find_cell(r, "varnel", size, mode);
            const DdsperfCell* c = find_ddsperf(r, size, mode);
            if (!v) {
                continue;
            }
            d.add({size_label(size) + ", " + mode_label(mode), fixed(v->half_rtt.p50, 1),
                   fixed(v->half_rtt.p99, 1), fixed(v->half_rtt.max, 0), c ? fixed(c->half_rtt.p50, 1) : "–",
                   c ? fixed(c->half_rtt.p99, 1) : "–", c ? fixed(c->half_rtt.max, 0) : "–",
                   c ? fixed(ratio(v->half_rtt.p50, c->half_rtt.p50), 3) : "–"});
        }
        out += "\n" + d.text();
        out +=
            "ratio = Varnel / ddsperf ping-pong (goal ≤ 1); ddsperf's p50 and p99 are its per-second figures "
            "averaged\n";
    }

    const ThroughputFigure* batched = find_ddsperf_stream(r, 16, true);
    const ThroughputFigure* unbatched = find_ddsperf_stream(r, 16, false);
    if (r.load || batched || unbatched || !r.bus.streams.empty()) {
        Table t({"4. Throughput, 16 B and less", "per second", "sent", "received", "lost", "CPU µs/msg send",
                 "receive"});
        if (r.load) {
            uint64_t sent = 0, received = 0;
            for (const auto& run : r.load->runs) {
                sent += 10 * run.rounds;
                received += 10 * std::min(run.reports, run.rounds);
            }
            t.add({"test-main collecting ten services (median run)", fixed(r.load->per_second, 0),
                   std::to_string(sent), std::to_string(received), std::to_string(sent - received), "–",
                   "–"});
        }
        for (const auto& st : r.bus.streams) {
            if (st.size != 16) {
                continue;
            }
            t.add({"bus alone: " + way_label(st.way), st.ended ? fixed(st.per_second, 0) : "STALLED",
                   std::to_string(st.sent), st.ended ? std::to_string(st.received) : "–",
                   st.ended ? std::to_string(st.sent - st.received) + (st.in_order ? "" : ", out of order")
                            : "no end within 60 s",
                   fixed(st.sender_cpu_us, 2), fixed(st.receiver_cpu_us, 2)});
        }
        for (const ThroughputFigure* d : {batched, unbatched}) {
            if (d) {
                t.add({std::string("ddsperf pub → sub, reliable keep-all") +
                           (d->batching ? "" : ", no write batching"),
                       fixed(d->per_second, 0), "–", std::to_string(d->received), std::to_string(d->lost),
                       "–", "–"});
            }
        }
        out += "\n" + t.text();
        if (r.load && unbatched) {
            out += "ratio " + fixed(ratio(r.load->per_second, unbatched->per_second), 3) +
                   " to ddsperf without batching (goal ≥ 1 with nothing lost)" +
                   (batched ? ", " + fixed(ratio(r.load->per_second, batched->per_second), 3) + " to batched"
                            : "") +
                   "\n";
        }
    }

    std::vector<size_t> stream_sizes;
    for (const auto& st : r.bus.streams) {
        if (std::find(stream_sizes.begin(), stream_sizes.end(), st.size) == stream_sizes.end()) {
            stream_sizes.push_back(st.size);
        }
    }
    if (stream_sizes.size() > 1) {
        std::vector<std::string> header = {"   messages/s by size"};
        for (const size_t size : stream_sizes) {
            header.push_back(size_label(size));
        }
        Table m(header);
        std::vector<std::string> ways;
        for (const auto& st : r.bus.streams) {
            if (std::find(ways.begin(), ways.end(), st.way) == ways.end()) {
                ways.push_back(st.way);
            }
        }
        for (const auto& way : ways) {
            std::vector<std::string> row = {way_label(way)};
            for (const size_t size : stream_sizes) {
                const StreamFigure* st = find_stream(r, way, size);
                row.push_back(!st ? "–"
                              : !st->ended
                                  ? "STALLED"
                                  : fixed(st->per_second, 0) + (st->sent == st->received ? "" : " LOST"));
            }
            m.add(row);
        }
        for (const bool batching : {true, false}) {
            std::vector<std::string> row = {batching ? "ddsperf" : "ddsperf, no write batching"};
            for (const size_t size : stream_sizes) {
                const ThroughputFigure* d = find_ddsperf_stream(r, size, batching);
                row.push_back(d ? fixed(d->per_second, 0) + (d->lost == 0 ? "" : " LOST") : "–");
            }
            m.add(row);
        }
        out += "\n" + m.text();
    }

    if (!r.settings.latency.empty() || !r.settings.streams.empty()) {
        Table t({"4b. Heartbeat / NACK suppression, 16 B", "b2b p50 µs", "p99", "100 Hz p50", "p99",
                 "stream/s", "lost", "CPU µs/msg send", "receive"});
        std::vector<std::string> ways;
        for (const auto& c : r.settings.latency) {
            if (std::find(ways.begin(), ways.end(), c.way) == ways.end()) {
                ways.push_back(c.way);
            }
        }
        for (const auto& st : r.settings.streams) {
            if (std::find(ways.begin(), ways.end(), st.way) == ways.end()) {
                ways.push_back(st.way);
            }
        }
        auto find_in = [&r](const std::string& way, const std::string& mode) -> const LatencyCell* {
            for (const auto& c : r.settings.latency) {
                if (c.way == way && c.size == 16 && c.mode == mode) {
                    return &c;
                }
            }
            return nullptr;
        };
        for (const auto& way : ways) {
            const LatencyCell* b = find_in(way, "b2b");
            const LatencyCell* p = find_in(way, "100Hz");
            const StreamFigure* st = nullptr;
            for (const auto& x : r.settings.streams) {
                st = x.way == way && x.size == 16 ? &x : st;
            }
            const varnel::EndpointSettings own;
            const std::string label = way == "varnel"
                                          ? "Varnel (heartbeat " + std::to_string(own.heartbeat_ms) +
                                                " ms, NACK suppression " +
                                                std::to_string(own.nack_suppression_ms) + " ms)"
                                          : way;
            t.add({label, b ? fixed(b->one_way.p50, 1) : "–", b ? fixed(b->one_way.p99, 1) : "–",
                   p ? fixed(p->one_way.p50, 1) : "–", p ? fixed(p->one_way.p99, 1) : "–",
                   !st         ? "–"
                   : st->ended ? fixed(st->per_second, 0)
                               : "STALLED",
                   st && st->ended ? std::to_string(st->sent - st->received) : "–",
                   st ? fixed(st->sender_cpu_us, 2) : "–", st ? fixed(st->receiver_cpu_us, 2) : "–"});
        }
        out += "\n" + t.text();
        out +=
            "fastdds:hb=H:nack=N: raw Fast DDS, heartbeat period H ms and NACK suppression N ms, the bus "
            "client's QoS and transports otherwise; one run\n";
    }

    if (r.load) {
        const auto& f = *r.load;
        Table t({"5. Memory of test-main", "RSS KiB", "own", "shared memory", "commands/s"});
        t.add({"idle, before the first run", std::to_string(f.idle_rss_kib), std::to_string(f.idle_anon_kib),
               std::to_string(f.idle_shmem_kib), "–"});
        for (size_t i = 0; i < f.runs.size(); ++i) {
            t.add({"after full-load run " + std::to_string(i + 1) + " (" +
                       std::to_string(10 * f.runs[i].rounds) + " commands)",
                   std::to_string(f.runs[i].rss_kib), std::to_string(f.runs[i].anon_kib),
                   std::to_string(f.runs[i].shmem_kib), fixed(f.runs[i].per_second, 0)});
        }
        out += "\n" + t.text();
        if (!f.runs.empty()) {
            const auto& first = f.runs.front();
            const auto& last = f.runs.back();
            out += "growth: " + std::to_string(first.rss_kib - f.idle_rss_kib) +
                   " KiB in the first run, then " + std::to_string(memory_growth_kib(f)) +
                   " KiB to the last (goal: none beyond " + std::to_string(kRssNoiseKib) + " KiB), of it " +
                   std::to_string(last.anon_kib - first.anon_kib) + " KiB its own and " +
                   std::to_string(last.shmem_kib - first.shmem_kib) +
                   " KiB pages of the shared-memory segments\n";
        }
    }

    if (r.startup) {
        const auto& s = *r.startup;
        Table t({"6. Start-up, ms", "median", "min", "max", "runs"});
        t.add({"exec → first send line", fixed(s.first_send_ms.p50, 1), fixed(s.first_send_ms.min, 1),
               fixed(s.first_send_ms.max, 1), std::to_string(s.first_send_ms.count)});
        t.add({"exec → first report, peer sending since 0.3 s before", fixed(s.first_command_ms.p50, 1),
               fixed(s.first_command_ms.min, 1), fixed(s.first_command_ms.max, 1),
               std::to_string(s.first_command_ms.count)});
        out += "\n" + t.text();
    }

    const auto g = goals(r);
    if (!g.empty()) {
        Table t({"Goals", "figure", "", "raw Fast DDS, best in this run", "against a handler thread"});
        for (const auto& goal : g) {
            t.add({goal.name, goal.figure, yes_no(goal.met), goal.fastdds_best,
                   goal.against_handoff.empty() ? "–" : goal.against_handoff});
        }
        out += "\n" + t.text();
        out +=
            "against a handler thread: Varnel / raw Fast DDS with its handler on a thread of its own, "
            "as a handler must be that cannot stall Fast DDS\n";
    }
    for (const auto& note : r.notes) {
        out += "note: " + note + "\n";
    }
    return out;
}

JsonObject render_json(const Results& r) {
    JsonObject root;
    root.set("kind", r.kind).set("started", r.started).set("elapsed_s", r.elapsed_s);
    if (r.period) {
        const auto& p = *r.period;
        JsonObject o;
        o.set("test_main_ms", summary_json(p.node_ms))
            .set("sleep_loop_ms", summary_json(p.sleep_ms))
            .set("mean_ratio", p.mean_ratio)
            .set("test_main_jitter_us", p.node_jitter_us)
            .set("sleep_loop_jitter_us", p.sleep_jitter_us)
            .set("numbering_ok", p.numbering_ok);
        root.set("send_period", std::move(o));
    }
    if (!r.bus.latency.empty()) {
        JsonObject lat;
        for (const auto& [size, mode] : latency_keys(r)) {
            JsonObject cell;
            for (const auto& way : latency_ways(r)) {
                if (const LatencyCell* c = find_cell(r, way, size, mode)) {
                    JsonObject w;
                    w.set("one_way_us", summary_json(c->one_way))
                        .set("half_rtt_us", summary_json(c->half_rtt))
                        .set("lost", static_cast<double>(c->lost))
                        .set("cpu_us_per_message", c->cpu_us_per_message())
                        .set("cpu_share_of_a_core", c->cpu_share());
                    cell.set(way, std::move(w));
                }
            }
            if (const DdsperfCell* d = find_ddsperf(r, size, mode)) {
                JsonObject w;
                w.set("half_rtt_us", summary_json(d->half_rtt));
                cell.set("ddsperf", std::move(w));
            }
            lat.set(std::to_string(size) + "B_" + mode, std::move(cell));
        }
        root.set("latency", std::move(lat));
    }
    if (r.load) {
        const auto& f = *r.load;
        JsonObject o;
        o.set("commands_per_s", f.per_second)
            .set("complete", f.complete)
            .set("idle_rss_kib", static_cast<double>(f.idle_rss_kib));
        for (size_t i = 0; i < f.runs.size(); ++i) {
            const auto& run = f.runs[i];
            JsonObject x;
            x.set("rounds", static_cast<double>(run.rounds))
                .set("reports", static_cast<double>(run.reports))
                .set("commands_per_s", run.per_second)
                .set("foreign", run.foreign)
                .set("rss_kib", static_cast<double>(run.rss_kib))
                .set("own_kib", static_cast<double>(run.anon_kib))
                .set("shared_memory_kib", static_cast<double>(run.shmem_kib));
            o.set("run_" + std::to_string(i + 1), std::move(x));
        }
        o.set("rss_growth_across_runs_kib", static_cast<double>(memory_growth_kib(f)));
        root.set("node_load", std::move(o));
    }
    if (!r.bus.streams.empty()) {
        std::vector<size_t> sizes;
        for (const auto& st : r.bus.streams) {
            if (std::find(sizes.begin(), sizes.end(), st.size) == sizes.end()) {
                sizes.push_back(st.size);
            }
        }
        for (const size_t size : sizes) {
            JsonObject o;
            for (const auto& st : r.bus.streams) {
                if (st.size != size) {
                    continue;
                }
                JsonObject x;
                x.set("messages_per_s", st.per_second)
                    .set("sent", static_cast<double>(st.sent))
                    .set("received", static_cast<double>(st.received))
                    .set("in_order", st.in_order)
                    .set("ended", st.ended)
                    .set("sender_cpu_us_per_message", st.sender_cpu_us)
                    .set("receiver_cpu_us_per_message", st.receiver_cpu_us);
                o.set(st.way, std::move(x));
            }
            root.set("bus_stream_" + std::to_string(size) + "B", std::move(o));
        }
    }
    if (!r.settings.latency.empty() || !r.settings.streams.empty()) {
        JsonObject o;
        for (const auto& c : r.settings.latency) {
            JsonObject x;
            x.set("one_way_us", summary_json(c.one_way))
                .set("lost", static_cast<double>(c.lost))
                .set("cpu_us_per_message", c.cpu_us_per_message());
            o.set(c.way + " " + std::to_string(c.size) + "B_" + c.mode, std::move(x));
        }
        for (const auto& st : r.settings.streams) {
            JsonObject x;
            x.set("messages_per_s", st.per_second)
                .set("sent", static_cast<double>(st.sent))
                .set("received", static_cast<double>(st.received))
                .set("ended", st.ended);
            o.set(st.way + " stream " + std::to_string(st.size) + "B", std::move(x));
        }
        root.set("settings", std::move(o));
    }
    for (const auto& d : r.ddsperf_streams) {
        JsonObject o;
        o.set("samples_per_s", d.per_second)
            .set("received", static_cast<double>(d.received))
            .set("lost", static_cast<double>(d.lost));
        root.set(std::string("ddsperf_throughput_") + std::to_string(d.size) + "B" +
                     (d.batching ? "" : "_nobatch"),
                 std::move(o));
    }
    if (r.startup) {
        JsonObject o;
        o.set("exec_to_first_send_ms", summary_json(r.startup->first_send_ms))
            .set("exec_to_first_report_ms", summary_json(r.startup->first_command_ms));
        root.set("startup", std::move(o));
    }
    JsonObject g;
    for (const auto& goal : goals(r)) {
        JsonObject x;
        x.set("figure", goal.figure)
            .set("met", goal.met)
            .set("fastdds_best", goal.fastdds_best)
            .set("against_handoff", goal.against_handoff);
        g.set(goal.name, std::move(x));
    }
    root.set("goals", std::move(g));
    std::string notes;
    for (const auto& n : r.notes) {
        notes += (notes.empty() ? "" : "; ") + n;
    }
    root.set("notes", notes);
    return root;
}

}  // namespace bench
