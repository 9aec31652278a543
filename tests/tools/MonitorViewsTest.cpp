#include <regex>

#include <gtest/gtest.h>

#include "MessageLine.h"
#include "PeerTable.h"
#include "TrafficStats.h"

namespace {

using bus_monitor::format_message;
using bus_monitor::Message;

const auto kWhen = std::chrono::system_clock::now();

// The part after the time stamp, which is checked on its own.
std::string body(const std::string& line) {
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}  )"))) << line;
    return line.substr(14);
}

TEST(MessageLine, ShowsTopicRouteKindSizeAndPayload) {
    const std::vector<uint8_t> p{0x55, 0xAA, 0x55, 0xAA};
    EXPECT_EQ(body(format_message(
                  kWhen, Message{"Command", "test_Service", "test_Service", "command", "", "", p}, 9, 16)),
              "Command    test_Service → test_Service  command  4 bytes  55 AA 55 AA");
}

struct CutCase {
    size_t limit;
    std::string tail;
};

class MessageLineCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MessageLineCut, StopsAfterTheLimit) {
    std::vector<uint8_t> p(20);
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = static_cast<uint8_t>(i);
    }
    const std::string line =
        format_message(kWhen, Message{"Telemetry", "s", "d", "telemetry", "", "", p}, 9, GetParam().limit);
    EXPECT_EQ(body(line), "Telemetry  s → d  telemetry  20 bytes" + GetParam().tail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLineCut,
    ::testing::Values(CutCase{0, ""}, CutCase{3, "  00 01 02 … (+17 bytes)"},
                      CutCase{19,
                              "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 "
                              "… (+1 byte)"},
                      CutCase{20, "  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13"}));

TEST(MessageLine, ShowsIdAndNoteOnlyWhenSetAndKeepsNamesOnOneLine) {
    const std::vector<uint8_t> none;
    EXPECT_EQ(body(format_message(kWhen, Message{"Command", "a\nb", "c", "command", "42", "hi there", none},
                                  7, 16)),
              "Command  a\\nb → c  command  id=42  note=\"hi there\"  0 bytes");
    const std::vector<uint8_t> one{0x07};
    EXPECT_EQ(body(format_message(kWhen, Message{"T", "a", "b", "k", "", "", one}, 0, 16)),
              "T  a → b  k  1 byte  07");
}

TEST(TrafficStats, RatesPerTopicAndSourceOverTheInterval) {
    bus_monitor::TrafficStats stats;
    for (int i = 0; i < 10; ++i) {
        stats.add("Command", "test1_Service", 4);
    }
    for (int i = 0; i < 3; ++i) {
        stats.add("Telemetry", "sensor", 100);
    }
    stats.add("Command", "test10_Service", 4);

    auto lines = stats.interval_lines(kWhen, 2.0);
    ASSERT_EQ(lines.size(), 3u);
    // Sorted by topic, then source; names padded to the widest.
    EXPECT_EQ(body(lines[0]), "Command    test10_Service        0.5 msg/s           2 B/s  total 1");
    EXPECT_EQ(body(lines[1]), "Command    test1_Service         5.0 msg/s          20 B/s  total 10");
    EXPECT_EQ(body(lines[2]), "Telemetry  sensor                1.5 msg/s         150 B/s  total 3");

    stats.add("Command", "test1_Service", 4);
    lines = stats.interval_lines(kWhen, 1.0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" 0.0 msg/s"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 1.0 msg/s"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("total 11"), std::string::npos) << lines[1];

    const auto totals = stats.total_lines();
    ASSERT_EQ(totals.size(), 3u);
    EXPECT_EQ(totals[0], "total  Command    test10_Service  1 message  4 bytes");
    EXPECT_EQ(totals[1], "total  Command    test1_Service   11 messages  44 bytes");
    EXPECT_EQ(totals[2], "total  Telemetry  sensor          3 messages  300 bytes");
}

TEST(TrafficStats, NothingSeenNothingPrinted) {
    bus_monitor::TrafficStats stats;
    EXPECT_TRUE(stats.interval_lines(kWhen, 1.0).empty());
    EXPECT_TRUE(stats.total_lines().empty());
}

PeerEvent event(PeerEvent::Kind kind, const std::string& name, const std::string& guid,
                const std::string& topic = "", const std::string& reason = "") {
    return {kind, name, guid, topic, topic.empty() ? "" : "varnel::Message", reason};
}

using K = PeerEvent::Kind;

TEST(PeerTable, ListsPeersWithWhatTheyReadAndWrite) {
    bus_monitor::PeerTable table;
    EXPECT_EQ(body(table.apply(event(K::ParticipantJoined, "AD_Hardware_Service", "01.0f.aa"), kWhen)),
              "+ 'AD_Hardware_Service' joined (01.0f.aa)");
    EXPECT_EQ(
        body(table.apply(event(K::WriterFound, "AD_Hardware_Service", "01.0f.aa|0.0.1.3", "Command"), kWhen)),
        "+ 'AD_Hardware_Service' writes 'Command' (varnel::Message)");
    table.apply(event(K::ReaderFound, "AD_Hardware_Service", "01.0f.aa|0.0.2.4", "Command"), kWhen);
    table.apply(event(K::ReaderFound, "AD_Hardware_Service", "01.0f.aa|0.0.3.4", "Telemetry"), kWhen);
    // Same name, another participant: listed apart.
    table.apply(event(K::ParticipantJoined, "AD_Hardware_Service", "01.0f.bb"), kWhen);
    table.apply(event(K::ParticipantJoined, "test_Services", "01.0f.cc"), kWhen);
    table.apply(event(K::WriterFound, "test_Services", "01.0f.cc|0.0.1.3", "Command"), kWhen);

    EXPECT_EQ(table.listing(), (std::vector<std::string>{
                                   "3 peers on the bus:",
                                   "  'AD_Hardware_Service'  writes Command  reads Command, Telemetry",
                                   "  'AD_Hardware_Service'  writes -  reads -",
                                   "  'test_Services'        writes Command  reads -",
                               }));
}

TEST(PeerTable, EndpointsAndPeersGoAway) {
    bus_monitor::PeerTable table;
    table.apply(event(K::ParticipantJoined, "p", "01.aa"), kWhen);
    table.apply(event(K::WriterFound, "p", "01.aa|1", "Command"), kWhen);
    table.apply(event(K::WriterFound, "p", "01.aa|2", "Command"), kWhen);
    table.apply(event(K::ReaderFound, "p", "01.aa|3", "Telemetry"), kWhen);
    // One of two writers on a topic goes: the peer still writes it.
    EXPECT_EQ(body(table.apply(event(K::WriterLost, "p", "01.aa|1", "Command"), kWhen)),
              "- 'p' stopped writing 'Command'");
    EXPECT_EQ(table.listing()[1], "  'p'  writes Command  reads Telemetry");
    table.apply(event(K::WriterLost, "p", "01.aa|2", "Command"), kWhen);
    table.apply(event(K::ReaderLost, "p", "01.aa|3", "Telemetry"), kWhen);
    EXPECT_EQ(table.listing()[1], "  'p'  writes -  reads -");
    EXPECT_EQ(body(table.apply(event(K::ParticipantLeft, "p", "01.aa", "", "lease expired"), kWhen)),
              "- 'p' left (lease expired)");
    EXPECT_EQ(table.listing(), std::vector<std::string>{"0 peers on the bus:"});
}

TEST(PeerTable, APeerWithoutANameShowsItsGuid) {
    bus_monitor::PeerTable table;
    EXPECT_EQ(body(table.apply(event(K::WriterFound, "", "01.0f.dd|0.0.1.3", "Command"), kWhen)),
              "+ (01.0f.dd) writes 'Command' (varnel::Message)");
    EXPECT_EQ(body(table.apply(event(K::ParticipantJoined, "late\nname", "01.0f.dd"), kWhen)),
              "+ 'late\\nname' joined (01.0f.dd)");
    EXPECT_EQ(table.listing()[1], "  'late\\nname'  writes Command  reads -");
}

}  // namespace
