// The benchmark's own parts that turn output into figures: percentiles, ddsperf's lines,
// way names, the table and the JSON. Nothing here is timed.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Json.h"
#include "Process.h"
#include "Stats.h"
#include "Table.h"
#include "bus/Endpoint.h"
#include "ddsperf/Ddsperf.h"

namespace {

using namespace bench;

// The cases pin the nearest-rank rule, which returns a value from the list and never interpolates.
// For 1, 2, 3, 4, p50 has rank 0.50 × 4 = 2 and gives 2, where an averaging median would give 2.5;
// p99 has rank 3.96, rounded up to 4. p0 gives the first value and an empty list gives 0.
TEST(Stats, NearestRankPercentiles) {
    struct Case {
        std::vector<double> sorted;
        double p;
        double expected;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, 50, 2}, {{1, 2, 3, 4}, 99, 4}, {{1, 2, 3, 4}, 0, 1},     {{7}, 50, 7},
        {{7}, 99, 7},          {{}, 50, 0},           {{1, 2, 3, 4, 5}, 50, 3}, {{1, 2, 3, 4, 5}, 100, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile_sorted(c.sorted, c.p), c.expected) << "p" << c.p << " of " << c.sorted.size();
    }
}

TEST(Stats, SummarySortsItsInput) {
    // Filled from 100 down to 1, so the percentiles come out right only if summarize sorts first;
    // percentile_sorted expects sorted input.
    std::vector<double> values;
    for (int i = 100; i >= 1; --i) {
        values.push_back(i);
    }
    const Summary s = summarize(values);
    EXPECT_EQ(s.count, 100u);
    EXPECT_DOUBLE_EQ(s.mean, 50.5);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.p50, 50);
    EXPECT_EQ(s.p99, 99);
    EXPECT_EQ(s.max, 100);
    // median takes unsorted input too: without sorting, the middle element here would be 1.
    EXPECT_EQ(median({5, 1, 3}), 3);
}

TEST(Ddsperf, PingLinesGiveRoundTrips) {
    // The adjacent literals join into one line, as ddsperf prints it. Values stay in microseconds
    // and are still whole round trips; combine_half_rtt does the halving.
    const auto p = parse_ping_line(
        "[7001] 2.000  vm:6991 size 16 mean 67.553us min 11.186us 50% 50.835us 90% 162.780us 99% 313.955us "
        "max "
        "2287.380us cnt 7381");
    ASSERT_TRUE(p.has_value());
    EXPECT_DOUBLE_EQ(p->mean, 67.553);
    EXPECT_DOUBLE_EQ(p->min, 11.186);
    EXPECT_DOUBLE_EQ(p->p50, 50.835);
    EXPECT_DOUBLE_EQ(p->p99, 313.955);
    EXPECT_DOUBLE_EQ(p->max, 2287.380);
    EXPECT_EQ(p->count, 7381u);
    // ddsperf mixes other lines into the same output, so a line without ping figures, even an
    // empty one, must give no value rather than zeros that would count as an interval.
    for (const char* other : {"[7001] 2.000  rss:7.2MB vcsw:6278 ivcsw:1170 ddsperf:1%+0% recvUC:5%+29%",
                              "[7001] participant vm:6991: new", ""}) {
        EXPECT_FALSE(parse_ping_line(other).has_value()) << other;
    }
}

TEST(Ddsperf, SubLinesGiveTotalsAndLoss) {
    const auto s = parse_sub_line(
        "[7581] 2.000  size 16 total 690868 lost 3 delta 386201 lost 0 rate 386.20 kS/s 49.43 Mb/s (69.09 "
        "kS/s 8.84 "
        "Mb/s)");
    ASSERT_TRUE(s.has_value());
    EXPECT_DOUBLE_EQ(s->time_s, 2.0);
    EXPECT_EQ(s->total, 690868u);
    // The line says "lost" twice: 3 goes with the running total, 0 with the last interval's delta.
    // Expecting 3 pins the running figure.
    EXPECT_EQ(s->lost, 3u);
    EXPECT_FALSE(parse_sub_line("[7581] 2.000  rss:7.2MB vcsw:640 ivcsw:46").has_value());
}

// Percentiles are averaged with each interval's count as weight, then halved to turn a round trip
// into one way: p50 is (2400 + 1600) / 400 / 2 = 5, and p99 is 12.5. min and max are the extremes
// of all intervals, halved: 2 becomes 1 and 90 becomes 45.
TEST(Ddsperf, IntervalsCombineWeightedByCountAndHalved) {
    PingInterval a;
    a.mean = 10, a.min = 4, a.p50 = 8, a.p99 = 20, a.max = 30, a.count = 300;
    PingInterval b;
    b.mean = 20, b.min = 2, b.p50 = 16, b.p99 = 40, b.max = 90, b.count = 100;
    const Summary s = combine_half_rtt({a, b});
    EXPECT_EQ(s.count, 400u);
    EXPECT_DOUBLE_EQ(s.p50, (8 * 300 + 16 * 100) / 400.0 / 2);
    EXPECT_DOUBLE_EQ(s.p99, (20 * 300 + 40 * 100) / 400.0 / 2);
    EXPECT_DOUBLE_EQ(s.min, 1);
    EXPECT_DOUBLE_EQ(s.max, 45);
    EXPECT_EQ(combine_half_rtt({}).count, 0u);
}

TEST(Ways, NamesParseIntoOneChangeEach) {
    const Way plain = way_named("fastdds");
    EXPECT_FALSE(plain.varnel);
    EXPECT_EQ(plain.history, 10000);
    EXPECT_EQ(plain.heartbeat_ms, varnel::EndpointSettings{}.heartbeat_ms);
    EXPECT_EQ(plain.nack_suppression_ms, varnel::EndpointSettings{}.nack_suppression_ms);
    EXPECT_EQ(plain.receive_buffer, varnel::TransportSettings{}.receive_buffer);
    EXPECT_EQ(plain.send_buffer, varnel::TransportSettings{}.send_buffer);
    EXPECT_EQ(plain.port_queue, 16384);
    EXPECT_TRUE(plain.shared_memory);
    EXPECT_EQ(plain.spin_us, -1);

    // A preset, then a change on top of it: the later one wins.
    const Way before = way_named("fastdds:untuned:nack=5:spin=0");
    EXPECT_EQ(before.heartbeat_ms, 100);
    EXPECT_EQ(before.heartbeat_response_ms, 5);
    EXPECT_EQ(before.receive_buffer, 0u);
    EXPECT_EQ(before.send_buffer, 0u);
    const Way send_only = way_named("fastdds:sockbuf=1048576:sndbuf=65536");
    EXPECT_EQ(send_only.receive_buffer, 1048576u);
    EXPECT_EQ(send_only.send_buffer, 65536u);
    EXPECT_EQ(before.nack_suppression_ms, 5);
    EXPECT_EQ(before.spin_us, 0);

    const Way w = way_named("fastdds:hb=5:depth=1000:queue=512:udp:handoff:filter:async:nopiggyback");
    EXPECT_EQ(w.heartbeat_ms, 5);
    EXPECT_EQ(w.history, 1000);
    EXPECT_EQ(w.port_queue, 512);
    EXPECT_FALSE(w.shared_memory);
    EXPECT_TRUE(w.handoff);
    EXPECT_TRUE(w.filtered);
    EXPECT_TRUE(w.asynchronous);
    EXPECT_FALSE(w.piggyback);

    const Way v = way_named("varnel:filter");
    EXPECT_TRUE(v.varnel);
    EXPECT_TRUE(v.filtered);
    EXPECT_FALSE(v.secured);

    const Way s = way_named("varnel:secure:filter");
    EXPECT_TRUE(s.varnel);
    EXPECT_TRUE(s.secured);
    EXPECT_TRUE(s.filtered);
    EXPECT_FALSE(way_named("varnel").secured);
}

// way_named must throw rather than fall back to a default, or a run would be reported under a name
// it did not measure. Numbers start at 1 except for spin, where 0 is allowed, and "varnel:secured"
// shows that an option must match whole, not just by its beginning.
TEST(Ways, BadNamesSayWhatIsWrong) {
    struct Case {
        const char* name;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"cyclone", "neither"},
        {"fastdds:hb=0", "needs a number from 1"},
        {"fastdds:depth=x", "needs a number from 1"},
        {"fastdds:warp", "unknown"},
        {"varnel:hb=5", "only 'filter' and 'secure'"},
        {"fastdds:secure", "not raw Fast DDS's"},
        {"varnel:secured", "only 'filter' and 'secure'"},
        {"fastdds:queue=", "needs a number from 1"},
        {"fastdds:spin=-1", "needs a number from 0"},
    };
    for (const auto& c : cases) {
        try {
            way_named(c.name);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            // Only a fragment of the message is compared, so its wording can change around the
            // reason.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Widths count characters, not bytes: "µs" is three bytes in UTF-8 but two columns wide. Each line
// is 17 columns: 11 for "longer name", a gap of 2, and 4 for "12.5". Padding by bytes would shift
// the header by one.
TEST(Table, ColumnsAlignByDisplayWidth) {
    Table t({"figure", "µs"});
    t.add({"a", "1.0"});
    t.add({"longer name", "12.5"});
    EXPECT_EQ(t.text(),
              "figure         µs\n"
              "-----------------\n"
              "a             1.0\n"
              "longer name  12.5\n");
    EXPECT_EQ(display_width("≤ µs"), 4u);
    EXPECT_EQ(fixed(1.23456, 2), "1.23");
    // A figure that could not be computed shows as a dash in the table and as null in the JSON,
    // which has no NaN.
    EXPECT_EQ(fixed(std::nan(""), 2), "–");
}

TEST(Json, NestedObjectsKeepOrderAndEscape) {
    JsonObject inner;
    inner.set("p50", 1.5).set("ok", true);
    JsonObject root;
    // The keys are set out of alphabetical order, so the expected text also shows that members
    // keep the order in which they were set.
    root.set("name", "say \"hi\"\n").set("inner", std::move(inner)).set("none", std::nan(""));
    EXPECT_EQ(root.text(),
              "{\n"
              "  \"name\": \"say \\\"hi\\\"\\n\",\n"
              "  \"inner\": {\n"
              "    \"p50\": 1.5,\n"
              "    \"ok\": true\n"
              "  },\n"
              "  \"none\": null\n"
              "}");
}

// The memory figure's parts are read from the child's own /proc entry: they add up to its RSS,
// and read as unknown once it is gone.
TEST(ChildMemory, PartsAddUpToTheResidentSetAndEndWithTheProcess) {
    // Read once the shell runs: during its exec a child maps nothing yet.
    testsupport::Process child("/bin/sh", {"-c", "echo ready; sleep 30"});
    ASSERT_TRUE(child.wait_for_text("ready", std::chrono::seconds(10)));
    const auto m = child.memory();
    ASSERT_GT(m.rss_kib, 0);
    EXPECT_GT(m.anon_kib, 0);
    EXPECT_GT(m.file_kib, 0);
    EXPECT_GE(m.shmem_kib, 0);
    EXPECT_EQ(m.anon_kib + m.file_kib + m.shmem_kib, m.rss_kib);
    child.stop(std::chrono::milliseconds(0));
    const auto gone = child.memory();
    EXPECT_EQ(gone.rss_kib, -1);
    EXPECT_EQ(gone.shmem_kib, -1);
}

}  // namespace
