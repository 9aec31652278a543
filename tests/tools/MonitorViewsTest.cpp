// bus-monitor's views without a bus: message lines, JSON objects, statistics, peers.
#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Format.h"
#include "MessageLine.h"
#include "PeerTable.h"
#include "ToolsTestSupport.h"
#include "TrafficStats.h"

namespace {

using bus_monitor::format_message;
using bus_monitor::LineStyle;
using bus_monitor::Received;

// Builds a message with the current time on both clocks, so a test that prints the time must
// overwrite wall first. The writer fields and the sequence number keep the defaults of Received;
// tests that need them set them afterwards.
Received message(const std::string& topic, const std::string& source, const std::string& dest,
                 const std::string& kind, const std::string& id, const std::string& note,
                 std::vector<uint8_t> payload) {
    Received m;
    m.wall = std::chrono::system_clock::now();
    m.mono = std::chrono::steady_clock::now();
    m.topic = topic;
    m.source = source;
    m.dest = dest;
    m.kind = kind;
    m.correlation_id = id;
    m.note = note;
    m.payload = std::move(payload);
    return m;
}

// Switches the time stamp off, which is what lets the tests compare whole lines exactly.
// topic_width is the width the topic is padded to, and limit the number of payload bytes shown.
LineStyle style(size_t topic_width, size_t limit) {
    LineStyle s;
    s.time = bus_monitor::TimeStyle::None;
    s.topic_width = topic_width;
    s.limit = limit;
    return s;
}

// "Command" has 7 characters and is padded to 9; with the two-space column gap that makes the four
// spaces before the source.
TEST(MessageLine, ShowsTopicRouteKindSizeAndPayload) {
    EXPECT_EQ(format_message(message("Command", "test_Service", "test_Service", "command", "", "",
                                     {0x55, 0xAA, 0x55, 0xAA}),
                             style(9, 16)),
              "Command    test_Service → test_Service  command  4 bytes  55 AA 55 AA");
}

// tail is what follows the size in the line, including its two leading spaces; the size itself
// stays at the full 20 bytes whatever the limit.
struct CutCase {
    size_t limit;
    std::string tail;
};

class MessageLineCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MessageLineCut, StopsAfterTheLimit) {
    std::vector<uint8_t> p(20);
    // Each byte holds its own index, so the dump shows directly where it was cut: the last one,
    // index 19, prints as 13 in hex.
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(
        format_message(message("Telemetry", "s", "d", "telemetry", "", "", p), style(9, GetParam().limit)),
        "Telemetry  s → d  telemetry  20 bytes" + GetParam().tail);
}

// Limit 0 leaves the payload out altogether, without even the cut mark, whereas tools::hex_bytes
// with limit 0 still prints the mark. Limit 3 leaves 20 - 3 = 17 bytes, limit 19 tests the
// singular, and limit 20 fits exactly and so has no mark.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLineCut,
    ::testing::Values(CutCase{0, ""}, CutCase{3, "  00 01 02 … (+17 bytes)"},
                      CutCase{19,
                              "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 "
                              "… (+1 byte)"},
                      CutCase{20, "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13"}));

TEST(MessageLine, ShowsIdAndNoteOnlyWhenSetAndKeepsNamesOnOneLine) {
    EXPECT_EQ(format_message(message("Command", "a\nb", "c", "command", "42", "hi there", {}), style(7, 16)),
              "Command  a\\nb → c  command  id=42  note=\"hi there\"  0 bytes");
    // Width 0 is a minimum, not a cut: the one-letter topic is still printed whole.
    EXPECT_EQ(format_message(message("T", "a", "b", "k", "", "", {0x07}), style(0, 16)),
              "T  a → b  k  1 byte  07");
}

TEST(MessageLine, ShowsTheWriterSoThatASpoofedSourceIsVisible) {
    auto m = message("Command", "test3_Service", "test_Service", "command", "", "", {});
    m.info.writer_participant = "intruder";
    m.info.writer_guid_prefix = "01.0f.aa.bb.cc.dd.ee.ff.00.00.00.01";
    auto s = style(7, 16);
    s.writer = true;
    EXPECT_EQ(format_message(m, s),
              "Command  test3_Service → test_Service  command  0 bytes  by 'intruder' "
              "01.0f.aa.bb.cc.dd.ee.ff.00.00.00.01");
    m.info.writer_participant.clear();
    EXPECT_NE(format_message(m, s).find("  by (unknown) 01.0f.aa"), std::string::npos);
}

// pattern is a regular expression that has to match the whole stamp, trailing spaces included.
struct StampCase {
    bus_monitor::TimeStyle style;
    std::string pattern;
};

class Stamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(Stamps, EachStyleHasItsForm) {
    // The wall time is 1766325723 s plus 123456 µs and the monotonic time 8123 s plus 456789 µs.
    // The two differ so much that a style reading the wrong clock cannot match its pattern.
    const auto wall = std::chrono::system_clock::time_point(std::chrono::microseconds(1766325723123456));
    const auto mono = std::chrono::steady_clock::time_point(std::chrono::microseconds(8123456789));
    const std::string s = bus_monitor::stamp(GetParam().style, wall, mono);
    EXPECT_TRUE(std::regex_match(s, std::regex(GetParam().pattern))) << s;
}

// Every style that prints something ends in two spaces, the gap to the text that follows, while
// None yields nothing at all and so leaves no indent. Local shows milliseconds only, and its hour,
// minute and second are matched as any digits because they depend on the time zone.
INSTANTIATE_TEST_SUITE_P(
    Styles, Stamps,
    ::testing::Values(StampCase{bus_monitor::TimeStyle::Local, R"(\d\d:\d\d:\d\d\.123  )"},
                      StampCase{bus_monitor::TimeStyle::Iso, "2025-12-21T14:02:03\\.123456Z  "},
                      StampCase{bus_monitor::TimeStyle::Epoch, "1766325723\\.123456  "},
                      StampCase{bus_monitor::TimeStyle::Mono, "8123\\.456789  "},
                      StampCase{bus_monitor::TimeStyle::None, ""}));

struct JsonCase {
    std::string text;        // put in every text field
    std::string expected;    // what a JSON parser reads back
    std::string raw_absent;  // must not appear raw in the line ("" for none)
};

class JsonMessage : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonMessage, ParsesBackToWhatWasSent) {
    const auto& c = GetParam();
    auto m = message("Command", c.text, c.text, c.text, c.text, c.text, {0x00, 0x55, 0xAA, 0xFF});
    m.wall = std::chrono::system_clock::time_point(std::chrono::microseconds(1766325723123456));
    m.info.writer_guid = "01.0f.aa|0.0.1.3";
    m.info.writer_participant = "test_Services";
    m.info.sequence = 18446744073709551615ull;
    const std::string line = bus_monitor::json_message(m);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    if (!c.raw_absent.empty()) {
        EXPECT_EQ(line.find(c.raw_absent), std::string::npos) << line;
    }
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j.at("time"), "2025-12-21T14:02:03.123456Z");
    EXPECT_EQ(j.at("topic"), "Command");
    for (const char* field : {"source", "dest", "kind", "correlation_id", "note"}) {
        EXPECT_EQ(j.at(field), c.expected) << field;
    }
    EXPECT_EQ(j.at("size"), 4);
    EXPECT_EQ(j.at("payload"), "0055aaff");
    EXPECT_EQ(j.at("writer"), "01.0f.aa|0.0.1.3");
    EXPECT_EQ(j.at("participant"), "test_Services");
    EXPECT_EQ(j.at("sequence").get<uint64_t>(), 18446744073709551615ull);
}

// In the rows with control characters the parser must return the original bytes although the line
// holds them escaped. The last row is the exception: the stray byte cannot be restored, and U+FFFD
// comes back in its place.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonMessage,
    ::testing::Values(JsonCase{"test3_Service", "test3_Service", ""}, JsonCase{"", "", ""},
                      JsonCase{"传感器 \"quoted\" \\ back", "传感器 \"quoted\" \\ back", ""},
                      JsonCase{"a\nb\x1b[2J", "a\nb\x1b[2J", "\x1b"},
                      // C1 control and a right-to-left override: legal raw in JSON, but a
                      // terminal acts on them, so they travel escaped.
                      JsonCase{"x\xc2\x9by\xe2\x80\xaez", "x\xc2\x9by\xe2\x80\xaez", "\xe2\x80\xae"},
                      // Not UTF-8: replaced, so the line stays valid JSON.
                      JsonCase{"ok\xff", "ok\xef\xbf\xbd", "\xff"}));

TEST(JsonMessage, AnEmptyPayloadIsAnEmptyString) {
    const auto j = nlohmann::json::parse(bus_monitor::json_message(message("T", "s", "d", "k", "", "", {})));
    EXPECT_EQ(j.at("payload"), "");
    EXPECT_EQ(j.at("size"), 0);
}

using Clock = std::chrono::steady_clock;
// A fixed base for all arrival times: the statistics see only these points, never the real clock,
// so the expected figures hold on a slow machine too.
const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1000));

// The cast is needed because a duration in floating-point seconds does not convert implicitly to
// the clock's integer ticks; it cuts off any fraction of a tick.
Clock::time_point at(double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A window of 4 arrivals gives 3 intervals. Their mean is 0.4 / 3 = 0.1333 s, hence 7.50 Hz. The
// squared deviations sum to 0.00667; divided by 3, not by 2, and rooted, that gives 0.0471 s.
TEST(TrafficStats, InterArrivalStatisticsOverTheWindow) {
    bus_monitor::TrafficStats stats(4);
    // Arrivals 0, 0.1, 0.2, 0.4: intervals 0.1, 0.1, 0.2.
    uint64_t seq = 0;
    for (const double t : {0.0, 0.1, 0.2, 0.4}) {
        stats.add("Command", "s", 4, at(t), "w", "p", ++seq);
    }
    // Two lines come back for this one stream: the source's line first, then the writer's, which
    // the gap tests below read as lines[1].
    auto lines = stats.interval_lines("", 1.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("mean 7.50 Hz  min 0.1000 s  max 0.2000 s  std dev 0.0471 s  window 4  total 4"),
              std::string::npos)
        << lines[0];
    // The window keeps the last four arrivals: 0.2, 0.4, 0.5, 0.6 → intervals 0.2, 0.1, 0.1.
    for (const double t : {0.5, 0.6}) {
        stats.add("Command", "s", 4, at(t), "w", "p", ++seq);
    }
    // The three intervals have the same values in another order, so the figures stay the same
    // while the total, which the window does not limit, rises to 6.
    lines = stats.interval_lines("", 1.0);
    EXPECT_NE(lines[0].find("mean 7.50 Hz  min 0.1000 s  max 0.2000 s  std dev 0.0471 s  window 4  total 6"),
              std::string::npos)
        << lines[0];
}

// The second argument of interval_lines is the length in seconds that the counts are divided by.
// Here 10 messages of 100 bytes in 0.5 s give 20 messages and 2000 bytes a second, and 2000 / 1024
// rounds to 2.0 KiB/s.
TEST(TrafficStats, RatesAreScaledToTheIntervalsOwnLength) {
    bus_monitor::TrafficStats stats;
    for (int i = 0; i < 10; ++i) {
        stats.add("Telemetry", "sensor", 100, at(i * 0.05), "w", "p", static_cast<uint64_t>(i + 1));
    }
    // A last, partial interval of half a second: 10 messages are 20 a second.
    const auto lines = stats.interval_lines("", 0.5);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^Telemetry  sensor +20\.0 msg/s +2\.0 KiB/s  )")))
        << lines[0];
}

// sequence lists the numbers in the order they arrive, all from one writer on one topic.
struct GapCase {
    std::vector<uint64_t> sequence;
    std::string loss;  // in the writer's line
};

class TrafficGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(TrafficGaps, MissingAndOutOfOrderBySequenceNumber) {
    bus_monitor::TrafficStats stats;
    double t = 0;
    for (const uint64_t s : GetParam().sequence) {
        stats.add("Command", "src", 1, at(t += 0.01), "01.0f.aa|0.0.1.3", "rig", s);
    }
    const auto lines = stats.interval_lines("", 1.0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("^Command  writer 'rig' +")));
    EXPECT_NE(lines[1].find(GetParam().loss), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("01.0f.aa|0.0.1.3"), std::string::npos) << lines[1];
}

// In 1, 2, 5, 6, 9 the numbers 3, 4 and 7, 8 are absent: 4 missing in 2 gaps. In the last row the
// 5 opens a gap with one missing; the late 4 takes the missing count back to 0 and counts as out
// of order, but the gap stays counted.
INSTANTIATE_TEST_SUITE_P(Cases, TrafficGaps,
                         ::testing::Values(GapCase{{1, 2, 3, 4}, "missing 0 in 0 gaps  out of order 0"},
                                           // A late joiner starts wherever the writer is.
                                           GapCase{{500, 501, 502}, "missing 0 in 0 gaps  out of order 0"},
                                           GapCase{{1, 2, 5, 6, 9}, "missing 4 in 2 gaps  out of order 0"},
                                           // 4 comes after 5: it was counted missing, and is there after all.
                                           GapCase{{1, 2, 3, 5, 4, 6},
                                                   "missing 0 in 1 gaps  out of order 1"}));

// The second constructor argument turns loss counting off. The jump from 1 to 9 would otherwise
// read as 7 missing, though a filter may simply have held those messages back. Dashes say "not
// known", where a zero would claim that nothing was lost.
TEST(TrafficStats, WithAFilterLossIsNotCounted) {
    bus_monitor::TrafficStats stats(1000, false);
    stats.add("Command", "src", 1, at(0), "w", "rig", 1);
    stats.add("Command", "src", 1, at(1), "w", "rig", 9);
    const auto lines = stats.interval_lines("", 1.0);
    EXPECT_NE(lines[1].find("missing - in - gaps  out of order -"), std::string::npos) << lines[1];
}

// The sources are added in descending order, so the ascending lines must come from sorting, and by
// number: compared as text, "test10_Service" would come before "test2_Service".
TEST(TrafficStats, NaturalOrderAndColumnsThatKeepTheirWidth) {
    bus_monitor::TrafficStats stats;
    for (const char* s : {"test10_Service", "test2_Service", "test1_Service"}) {
        stats.add("Command", s, 4, at(0), "w", "test_Services", 0);
    }
    auto first = stats.interval_lines("", 1.0);
    // Three source lines and a single writer line, since all three sources share the writer "w".
    ASSERT_EQ(first.size(), 4u);
    // The 28 characters are 7 for the topic, a gap of 2, the name padded to the 14 of
    // "test10_Service", and 5 spaces ahead of the rate.
    EXPECT_EQ(first[0].substr(0, 28), "Command  test1_Service      ");
    EXPECT_EQ(first[1].substr(0, 28), "Command  test2_Service      ");
    EXPECT_EQ(first[2].substr(0, 28), "Command  test10_Service     ");
    // A burst widens the rate column once; it stays wide when the rate falls again.
    for (int i = 0; i < 100000; ++i) {
        stats.add("Command", "test1_Service", 1000, at(1 + i * 1e-6), "w", "test_Services", 0);
    }
    const auto burst = stats.interval_lines("", 1.0);
    // Nothing is added between the two calls, so this one reports an interval without new
    // messages, and its figures are much shorter than those of the burst.
    const auto after = stats.interval_lines("", 1.0);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].find(" msg/s"), burst[i].find(" msg/s")) << after[i] << "\n" << burst[i];
        // The search starts 6 characters on, past " msg/s" itself, so it finds the end of the byte
        // rate and not that of the message rate.
        EXPECT_EQ(after[i].find("/s  ", after[i].find(" msg/s") + 6),
                  burst[i].find("/s  ", burst[i].find(" msg/s") + 6))
            << after[i] << "\n"
            << burst[i];
    }
}

// Source rows come before writer rows, each group ordered by topic. Both Command sources share
// writer 01.0f|1, whose numbers 1, 2, 4 are followed across them: 3 messages, 12 bytes and one
// missing. Sequence numbers belong to the writer, so loss appears only in its rows. An empty
// participant name prints as (unknown).
TEST(TrafficStats, TotalsPerSourceThenPerWriter) {
    bus_monitor::TrafficStats stats;
    stats.add("Command", "test10_Service", 4, at(0), "01.0f|1", "test_Services", 1);
    stats.add("Command", "test1_Service", 4, at(0.1), "01.0f|1", "test_Services", 2);
    stats.add("Command", "test1_Service", 4, at(0.2), "01.0f|1", "test_Services", 4);
    stats.add("Telemetry", "sensor", 100, at(0.3), "01.0f|2", "", 1);
    EXPECT_EQ(stats.total_lines(), (std::vector<std::string>{
                                       "total  Command    test1_Service           2 messages  8 bytes",
                                       "total  Command    test10_Service          1 message  4 bytes",
                                       "total  Telemetry  sensor                  1 message  100 bytes",
                                       "total  Command    writer 'test_Services'  3 messages  12 bytes  1 "
                                       "missing in 1 gap  0 out of order  01.0f|1",
                                       "total  Telemetry  writer (unknown)        1 message  100 bytes  0 "
                                       "missing in 0 gaps  0 out of order  01.0f|2",
                                   }));
}

// Sends 50 more source names than there are rows. The names beyond the limit share one row, and
// its count of 50 proves that their messages are still counted and not discarded.
TEST(TrafficStats, NamesFromTheWireCannotGrowTheTableWithoutEnd) {
    bus_monitor::TrafficStats stats;
    for (size_t i = 0; i < bus_monitor::TrafficStats::kMaxRows + 50; ++i) {
        stats.add("Command", "s" + std::to_string(i), 1, at(0), "w", "p", i + 1);
    }
    const auto totals = stats.total_lines();
    EXPECT_EQ(totals.size(), bus_monitor::TrafficStats::kMaxRows + 1 + 1);  // the rest pooled, one writer
    EXPECT_EQ(std::count_if(totals.begin(), totals.end(),
                            [](const std::string& l) {
                                return l.find("(other sources)  50 messages") != std::string::npos;
                            }),
              1);
}

TEST(TrafficStats, NothingSeenNothingPrinted) {
    bus_monitor::TrafficStats stats;
    EXPECT_TRUE(stats.interval_lines("", 1.0).empty());
    EXPECT_TRUE(stats.total_lines().empty());
}

using K = PeerEvent::Kind;

// Builds an event for a participant, or for an endpoint when entity and topic are given: the guid
// is then prefix|entity, such as 01.0f.aa|0.0.1.3. The type name and the QoS fields are filled in
// only with a topic, as a participant has none. The braces set the members of PeerEvent by
// position, so their order here must follow its declaration.
PeerEvent event(K kind, const std::string& name, const std::string& prefix, const std::string& entity = "",
                const std::string& topic = "", const std::string& reason = "") {
    PeerEvent e{kind,
                name,
                entity.empty() ? prefix : prefix + "|" + entity,
                topic,
                topic.empty() ? "" : "varnel::Message",
                reason};
    e.guid_prefix = prefix;
    if (!topic.empty()) {
        e.reliability = "reliable";
        e.durability = "volatile";
        e.data_representation = "XCDR1";
    }
    return e;
}

TEST(PeerTable, ListsPeersWithTheirEndpointsAndTellsSameNamesApart) {
    bus_monitor::PeerTable table;
    EXPECT_EQ(table.apply(event(K::ParticipantJoined, "AD_Hardware_Service", "01.0f.aa"), ""),
              "+ 'AD_Hardware_Service' joined (01.0f.aa)");
    EXPECT_EQ(table.apply(event(K::WriterFound, "AD_Hardware_Service", "01.0f.aa", "0.0.1.3", "Command"), ""),
              "+ 'AD_Hardware_Service' writes 'Command' (varnel::Message; reliable, volatile, XCDR1)");
    table.apply(event(K::ReaderFound, "AD_Hardware_Service", "01.0f.aa", "0.0.2.4", "Command"), "");
    table.apply(event(K::ReaderFound, "AD_Hardware_Service", "01.0f.aa", "0.0.3.4", "Telemetry"), "");
    // Same name, another participant: its lines carry its prefix.
    EXPECT_EQ(table.apply(event(K::ParticipantJoined, "AD_Hardware_Service", "01.0f.bb"), ""),
              "+ 'AD_Hardware_Service' (01.0f.bb) joined (01.0f.bb)");
    auto xcdr2 = event(K::WriterFound, "AD_Hardware_Service", "01.0f.bb", "0.0.1.3", "Command");
    xcdr2.data_representation = "XCDR2";
    xcdr2.mismatch = "writes XCDR2 only, which this bus cannot read";
    EXPECT_EQ(
        table.apply(xcdr2, ""),
        "+ 'AD_Hardware_Service' (01.0f.bb) writes 'Command' (varnel::Message; reliable, volatile, XCDR2)  ✗ "
        "writes XCDR2 only, which this bus cannot read");
    table.apply(event(K::ParticipantJoined, "test_Services", "01.0f.cc"), "");
    table.apply(event(K::WriterFound, "test_Services", "01.0f.cc", "0.0.1.3", "Command"), "");

    EXPECT_EQ(table.listing(),
              (std::vector<std::string>{
                  "3 peers on the bus:",
                  "  'AD_Hardware_Service' 01.0f.aa  writes Command    reads Command, Telemetry",
                  "  'AD_Hardware_Service' 01.0f.bb  writes Command ✗  reads -",
                  "  'test_Services'       01.0f.cc  writes Command    reads -",
                  "  ✗: cannot match this bus (see its line above for why)",
              }));
}

// The two writers differ only in their entity, "1" and "2". Endpoints therefore have to be kept
// individually: a bare set of topics per peer would lose Command as soon as the first writer went.
TEST(PeerTable, EndpointsAndPeersGoAway) {
    bus_monitor::PeerTable table;
    table.apply(event(K::ParticipantJoined, "p", "01.aa"), "");
    table.apply(event(K::WriterFound, "p", "01.aa", "1", "Command"), "");
    table.apply(event(K::WriterFound, "p", "01.aa", "2", "Command"), "");
    table.apply(event(K::ReaderFound, "p", "01.aa", "3", "Telemetry"), "");
    // One of two writers on a topic goes: the peer still writes it.
    EXPECT_EQ(table.apply(event(K::WriterLost, "p", "01.aa", "1", "Command"), ""),
              "- 'p' stopped writing 'Command'");
    EXPECT_EQ(table.listing()[1], "  'p' 01.aa  writes Command  reads Telemetry");
    table.apply(event(K::WriterLost, "p", "01.aa", "2", "Command"), "");
    table.apply(event(K::ReaderLost, "p", "01.aa", "3", "Telemetry"), "");
    EXPECT_EQ(table.listing()[1], "  'p' 01.aa  writes -  reads -");
    // The second argument of apply is put in front of the line as it is, so a time stamp has to
    // bring its own trailing gap.
    EXPECT_EQ(table.apply(event(K::ParticipantLeft, "p", "01.aa", "", "", "lease expired"), "12:00:00.000  "),
              "12:00:00.000  - 'p' left (lease expired)");
    EXPECT_EQ(table.listing(), std::vector<std::string>{"0 peers on the bus:"});
}

// The tools' tests wait for a monitor's reader through shows_reader: a bus-monitor is two
// participants of one name, so its reader line may come with or without its prefix.
TEST(PeerTable, AReaderLineIsFoundWithOrWithoutThePrefixOfItsPeer) {
    bus_monitor::PeerTable table;
    table.apply(event(K::ParticipantJoined, "mon", "01.aa"), "");
    const std::string alone =
        table.apply(event(K::ReaderFound, "mon", "01.aa", "1", "Telemetry"), "12:00:00.000  ");
    table.apply(event(K::ParticipantJoined, "mon", "01.bb"), "");
    const std::string twin = table.apply(event(K::ReaderFound, "mon", "01.bb", "2", "Telemetry"), "");
    ASSERT_NE(twin.find("(01.bb)"), std::string::npos) << twin;
    const std::string writes = table.apply(event(K::WriterFound, "mon", "01.bb", "3", "Telemetry"), "");
    for (const auto& line : {alone, twin}) {
        EXPECT_TRUE(tools_test::shows_reader(line, "mon", "Telemetry")) << line;
        EXPECT_FALSE(tools_test::shows_reader(line, "mo", "Telemetry")) << line;
        EXPECT_FALSE(tools_test::shows_reader(line, "mon", "Tele")) << line;
        EXPECT_FALSE(tools_test::shows_reader(line, "mon", "Command")) << line;
    }
    EXPECT_FALSE(tools_test::shows_reader(writes, "mon", "Telemetry")) << writes;
}

// An endpoint can be reported before its participant. The table then creates the peer from the
// prefix alone, and the later join supplies the name without losing the writer already found.
TEST(PeerTable, APeerWithoutANameShowsItsPrefix) {
    bus_monitor::PeerTable table;
    EXPECT_EQ(table.apply(event(K::WriterFound, "", "01.0f.dd", "0.0.1.3", "Command"), ""),
              "+ (01.0f.dd) writes 'Command' (varnel::Message; reliable, volatile, XCDR1)");
    // The name comes from another participant, so its newline is shown as an escape; printed raw,
    // it would break the line in two.
    EXPECT_EQ(table.apply(event(K::ParticipantJoined, "late\nname", "01.0f.dd"), ""),
              "+ 'late\\nname' joined (01.0f.dd)");
    EXPECT_EQ(table.listing()[1], "  'late\\nname' 01.0f.dd  writes Command  reads -");
}

// Each column of the listing starts at one place on every line, whatever the names, prefixes
// and topics: the prefix after the widest name, "writes" after the widest prefix, "reads"
// after the widest list of written topics (by what a terminal shows, not by bytes).
struct ListingCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> peers;  // name, GUID prefix; each writes Command
    std::string extra_topic;                                 // written by the first peer too
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.what;
}

class PeerListingColumns : public ::testing::TestWithParam<ListingCase> {};

TEST_P(PeerListingColumns, LineUp) {
    const ListingCase& c = GetParam();
    bus_monitor::PeerTable table;
    for (size_t i = 0; i < c.peers.size(); ++i) {
        const auto& [name, prefix] = c.peers[i];
        table.apply(event(K::ParticipantJoined, name, prefix), "");
        table.apply(event(K::WriterFound, name, prefix, "0.0.1.3", "Command"), "");
        table.apply(event(K::ReaderFound, name, prefix, "0.0.2.4", "Telemetry"), "");
        if (i == 0 && !c.extra_topic.empty()) {
            table.apply(event(K::WriterFound, name, prefix, "0.0.3.3", c.extra_topic), "");
        }
    }
    const auto lines = table.listing();
    ASSERT_EQ(lines.size(), c.peers.size() + 1) << c.what;
    // Columns found by their text, measured in what a terminal shows.
    auto column = [](const std::string& line, const std::string& text) {
        const size_t at = line.find(text);
        return at == std::string::npos ? std::string::npos : tools::display_width(line.substr(0, at));
    };
    std::set<size_t> prefix_columns, writes_columns, reads_columns;
    for (size_t i = 0; i < c.peers.size(); ++i) {
        // The rows come in the order of their prefixes.
        const std::string& line = lines[i + 1];
        const auto row = std::find_if(c.peers.begin(), c.peers.end(), [&](const auto& p) {
            return line.find(" " + p.second + " ") != std::string::npos;
        });
        ASSERT_NE(row, c.peers.end()) << line;
        prefix_columns.insert(column(line, " " + row->second + " ") + 1);
        writes_columns.insert(column(line, "writes "));
        reads_columns.insert(column(line, "reads "));
        EXPECT_NE(line.back(), ' ') << c.what << ": " << line;
    }
    EXPECT_EQ(prefix_columns.size(), 1u) << c.what << "\n" << ::testing::PrintToString(lines);
    EXPECT_EQ(writes_columns.size(), 1u) << c.what << "\n" << ::testing::PrintToString(lines);
    EXPECT_EQ(reads_columns.size(), 1u) << c.what << "\n" << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    PeerTable, PeerListingColumns,
    ::testing::Values(ListingCase{"names of different lengths",
                                  {{"AD_Hardware_Service", "01.0f.7f.01.23.7a.38.00.00.00.00.00"},
                                   {"test_Services", "01.0f.7f.01.3b.7a.dc.58.02.00.00.00"},
                                   {"bus-monitor", "01.0f.7f.01.3c.7a.3f.14.02.00.00.00"}},
                                  ""},
                      ListingCase{"prefixes of different lengths",
                                  {{"a", "01.0f"}, {"b", "01.0f.7f.01.3b.7a.dc.58.02.00.00.00"}},
                                  ""},
                      ListingCase{"one peer writes more topics",
                                  {{"test_Services", "01.0f.aa"}, {"AD_Hardware_Service", "01.0f.bb"}},
                                  "Telemetry"},
                      ListingCase{"a name of multi-byte characters",
                                  {{"传感器_Service", "01.0f.aa"}, {"sensor_Service", "01.0f.bb"}},
                                  ""}));

}  // namespace
