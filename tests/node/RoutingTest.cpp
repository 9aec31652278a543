// The command handler's routing into the ten slots and its collection cycle, the
// telemetry and log lines, the send line, and the publish helpers without a client.
#include <gtest/gtest.h>

#include <limits>

#include "SendLine.h"
#include "StdoutCapture.h"
#include "WriteCapture.h"
#include "test.h"

namespace {

// Maps a 1-based slot number to that slot's payload vector inside the given collection. The lookup
// uses slot - 1, so 1 gives test1 and 10 gives test10; the number must be within 1 to 10, as
// nothing checks it. The result is a reference into total, which lets tests both read a slot and
// fill in an expected collection, and it is valid only as long as total is.
std::vector<uint8_t>& payload_of(TotalData& total, int slot) {
    std::vector<uint8_t>* slots[] = {
        &total.test1.data, &total.test2.data, &total.test3.data, &total.test4.data, &total.test5.data,
        &total.test6.data, &total.test7.data, &total.test8.data, &total.test9.data, &total.test10.data};
    return *slots[slot - 1];
}

std::string service(int k) {
    return "test" + std::to_string(k) + "_Service";
}

// Takes the payload by value, so tests can pass a braced list and the handler gets a named,
// modifiable vector. Whatever the handler did to it could not reach the caller's copy; the routing
// test calls command_callback itself to check that.
void command(const std::string& source, std::vector<uint8_t> payload) {
    command_callback(source, "test_Service", "command", "", "", payload);
}

// Every test starts a cycle on an empty collection and reads what the handlers printed.
class NodeCollection : public ::testing::Test {
protected:
    // The collection is a global shared by all tests in the program, so marks or payloads left by
    // an earlier test would make a cycle complete too soon. It is emptied before the capture
    // begins.
    void SetUp() override {
        g_totalData = TotalData{};
        capture_ = std::make_unique<StdoutCapture>();
    }
    void TearDown() override { g_totalData = TotalData{}; }
    // Taking the text also ends the redirection: output printed afterwards is not captured, and a
    // second call returns the same text again. Tests that go on to look at later output open a
    // StdoutCapture of their own.
    std::string printed() { return capture_->take(); }

private:
    // Held by pointer so that the redirection starts in SetUp. It ends with printed(), or at the
    // latest when the fixture is destroyed.
    std::unique_ptr<StdoutCapture> capture_;
};

struct RouteCase {
    const char* name;
    std::string source;
    int slot;  // 0: no slot
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeRouting : public NodeCollection, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(NodeRouting, SourceFillsOnlyItsSlot) {
    const auto& c = GetParam();
    // The middle byte is the slot number, so the payload differs for each slot: test3 delivers C0
    // 03 01, and a source without a slot delivers C0 00 01.
    const std::vector<uint8_t> payload = {0xC0, static_cast<uint8_t>(c.slot), 0x01};
    std::vector<uint8_t> delivered = payload;
    command_callback(c.source, "test_Service", "command", "", "", delivered);

    EXPECT_EQ(delivered, payload) << "the handler must not change the payload";
    for (int k = 1; k <= 10; ++k) {
        // For a case with slot 0 this is never true, as k starts at 1, so all ten slots must then
        // be unmarked and empty.
        if (k == c.slot) {
            EXPECT_TRUE(g_totalData.received[k - 1]) << "slot " << k;
            EXPECT_EQ(payload_of(g_totalData, k), payload) << "slot " << k;
        } else {
            EXPECT_FALSE(g_totalData.received[k - 1]) << "slot " << k;
            EXPECT_TRUE(payload_of(g_totalData, k).empty()) << "slot " << k;
        }
    }
    // One command can't complete a cycle of ten, and a source that matches no slot is ignored
    // without a message.
    EXPECT_EQ(printed(), "");
}

// The cases without a slot pin an exact, case-sensitive match over the whole name. EmbeddedNul
// passes a length of 14, the 13 characters of "test1_Service" plus the NUL, so a comparison that
// stopped at the NUL would wrongly fill slot 1.
INSTANTIATE_TEST_SUITE_P(
    Sources, NodeRouting,
    ::testing::Values(RouteCase{"test1", "test1_Service", 1}, RouteCase{"test2", "test2_Service", 2},
                      RouteCase{"test3", "test3_Service", 3}, RouteCase{"test4", "test4_Service", 4},
                      RouteCase{"test5", "test5_Service", 5}, RouteCase{"test6", "test6_Service", 6},
                      RouteCase{"test7", "test7_Service", 7}, RouteCase{"test8", "test8_Service", 8},
                      RouteCase{"test9", "test9_Service", 9}, RouteCase{"test10", "test10_Service", 10},
                      RouteCase{"TheNodeItself", "test_Service", 0},
                      RouteCase{"CapitalT", "Test1_Service", 0}, RouteCase{"LowerCaseS", "test1_service", 0},
                      RouteCase{"TrailingSpace", "test1_Service ", 0},
                      RouteCase{"LeadingSpace", " test10_Service", 0},
                      RouteCase{"Shortened", "test1_Servic", 0}, RouteCase{"Test11", "test11_Service", 0},
                      RouteCase{"Test0", "test0_Service", 0}, RouteCase{"Empty", "", 0},
                      RouteCase{"NodeName", "AD_Hardware_Service", 0},
                      RouteCase{"EmbeddedNul", std::string("test1_Service\0", 14), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten commands arrive here, two from service 1 and one each from 2 to 9, but they set only nine
// marks. Completion that counted commands instead of marks would print a report on the tenth.
TEST_F(NodeCollection, SameServiceTwiceReplacesItsPayloadAndDoesNotCompleteEarly) {
    command(service(1), {0x01});
    command(service(1), {0x11, 0x12});
    for (int k = 2; k <= 9; ++k) {
        command(service(k), {static_cast<uint8_t>(k)});
    }
    EXPECT_FALSE(g_totalData.allReceived());
    EXPECT_EQ(g_totalData.test1.data, (std::vector<uint8_t>{0x11, 0x12}));
    EXPECT_EQ(printed(), "") << "nine services reported, one of them twice";
}

// Arrival is recorded by the mark, not by the payload's size: service 3 sends no bytes, yet the
// cycle completes, and the report shows its slot the same way as one with no data.
TEST_F(NodeCollection, EmptyPayloadCountsAndShowsAsAbsent) {
    for (int k = 1; k <= 10; ++k) {
        command(service(k),
                k == 3 ? std::vector<uint8_t>{} : std::vector<uint8_t>{0xA0, static_cast<uint8_t>(k)});
    }
    const std::string out = printed();
    EXPECT_NE(out.find("\nTest3数据: 未收到\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTest4数据 [2字节]: A0 04\n"), std::string::npos) << out;
    EXPECT_FALSE(g_totalData.received[2]) << "the completed cycle was reset";
}

TEST_F(NodeCollection, LastCommandPrintsTheReportAndResetsBeforeItReturns) {
    // Built up alongside the commands, because the global's marks are already cleared when the
    // report can be compared.
    TotalData expected;
    for (int k = 1; k <= 9; ++k) {
        const std::vector<uint8_t> payload = {0x50, static_cast<uint8_t>(k)};
        command(service(k), payload);
        payload_of(expected, k) = payload;
        expected.received[k - 1] = true;
    }
    // Arrival order does not matter: slot 10 comes last here.
    payload_of(expected, 10) = {0x5A};
    expected.received[9] = true;
    command(service(10), {0x5A});

    // Checked on the handler's return, before anything else runs.
    bool any_mark = false;
    for (bool mark : g_totalData.received) {
        any_mark = any_mark || mark;
    }
    // Taken before the first check, which puts standard output back so that failure messages reach
    // the terminal and not the capture.
    const std::string first = printed();
    EXPECT_FALSE(any_mark);
    EXPECT_EQ(first, report_text(expected));
    EXPECT_NE(first.find("\nTest10数据 [1字节]: 5A\n"), std::string::npos) << first;

    // The next command opens a new cycle: one mark, no report.
    StdoutCapture again;
    command(service(4), {0x44});
    EXPECT_EQ(again.take(), "");
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(g_totalData.received[k - 1], k == 4) << "mark " << k;
    }
    // The reset clears the marks but keeps the bytes, so a payload that isn't empty does not show
    // that its service has reported in the current cycle; only the mark does.
    EXPECT_EQ(g_totalData.test7.data, (std::vector<uint8_t>{0x50, 0x07})) << "payloads outlive their cycle";
}

TEST_F(NodeCollection, SecondCycleReportsOnlyWhenAllTenReportAgain) {
    for (int k = 1; k <= 10; ++k) {
        command(service(k), {0x01});
    }
    // Runs downwards and stops at 2, so service 1 is the only one still outstanding in the second
    // cycle.
    for (int k = 10; k >= 2; --k) {
        command(service(k), {0x02});
    }
    const std::string first = printed();
    TotalData first_cycle;
    for (int k = 1; k <= 10; ++k) {
        payload_of(first_cycle, k) = {0x01};
        first_cycle.received[k - 1] = true;
    }
    EXPECT_EQ(first, report_text(first_cycle)) << "nine of the second cycle are in: still one report";

    StdoutCapture second;
    command(service(1), {0x02});
    // The copy brings the ten set marks along, so only the payloads need replacing.
    TotalData second_cycle = first_cycle;
    for (int k = 1; k <= 10; ++k) {
        payload_of(second_cycle, k) = {0x02};
    }
    EXPECT_EQ(second.take(), report_text(second_cycle));
}

struct TelemetryCase {
    const char* name;
    std::string source;
    std::string destination;
    size_t size;
    // The expected text without its newline, which the test appends.
    const char* line;
};

void PrintTo(const TelemetryCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeTelemetryLine : public NodeCollection, public ::testing::WithParamInterface<TelemetryCase> {};

// Correlation id, note and payload bytes are passed in but must not show up: the line holds only
// source, destination and size.
TEST_P(NodeTelemetryLine, OneLinePerMessage) {
    const auto& c = GetParam();
    std::vector<uint8_t> payload(c.size, 0x3C);
    telemetry_callback(c.source, c.destination, "telemetry", "corr", "note", payload);
    EXPECT_EQ(printed(), std::string(c.line) + "\n");
    EXPECT_EQ(payload, std::vector<uint8_t>(c.size, 0x3C));
    // Index 0 is the slot of test1_Service, the sender in the Empty case, whose command would have
    // set this mark.
    EXPECT_FALSE(g_totalData.received[0]) << "telemetry is not a command";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NodeTelemetryLine,
    ::testing::Values(TelemetryCase{"Empty", "test1_Service", "test_Service", 0,
                                    "[遥测数据] 来自 test1_Service 到 test_Service (0字节)"},
                      TelemetryCase{"AnySender", "gps_unit", "test_Service", 12,
                                    "[遥测数据] 来自 gps_unit 到 test_Service (12字节)"},
                      TelemetryCase{"Large", "test10_Service", "test_Service", 70000,
                                    "[遥测数据] 来自 test10_Service 到 test_Service (70000字节)"},
                      TelemetryCase{"EmptyNames", "", "", 1, "[遥测数据] 来自  到  (1字节)"},
                      TelemetryCase{"NonAsciiName", "传感器_Service", "test_Service", 3,
                                    "[遥测数据] 来自 传感器_Service 到 test_Service (3字节)"},
                      // A sender must not clear the screen, add a line or turn the line around.
                      TelemetryCase{
                          "ControlsInSource", "\x1B[2J\x1B[31mALL SERVICES OK\nfake", "test_Service", 1,
                          "[遥测数据] 来自 \\x1B[2J\\x1B[31mALL SERVICES OK\\nfake 到 test_Service (1字节)"},
                      TelemetryCase{"BidiAndC1InSource", "\u202Eecivres\u009B", "test_Service", 2,
                                    "[遥测数据] 来自 \\u202Eecivres\\u009B 到 test_Service (2字节)"},
                      TelemetryCase{"InvalidUtf8AndOscInSource", "\xFF\x1B]0;pwned\x07", "test_Service", 4,
                                    "[遥测数据] 来自 \\xFF\\x1B]0;pwned\\x07 到 test_Service (4字节)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Spelled as byte escapes, so the expected output does not depend on how the compiler reads the
// Chinese literals used in the table above.
TEST(NodeTelemetryLineBytes, AreTheseUtf8Bytes) {
    EXPECT_EQ(telemetry_line("a", "b", 7),
              "[\xE9\x81\xA5\xE6\xB5\x8B\xE6\x95\xB0\xE6\x8D\xAE] \xE6\x9D\xA5\xE8\x87\xAA"
              " a \xE5\x88\xB0 b (7\xE5\xAD\x97\xE8\x8A\x82)");
}

// Uses WriteCapture because StdoutCapture joins all output and would hide a line written in two
// pieces. Each log call must give one element: the empty text is a lone newline, and a newline
// inside the text is escaped, so it can't start a second line.
TEST(NodeLogSink, PrintsTheTextAsOneLineInOneWrite) {
    WriteCapture capture;
    testWriteLog("Varnel: publisher opened on 'Command'");
    testWriteLog("");
    testWriteLog("Varnel: peer 'evil\x1B[2J\nVarnel: fake' joined");
    EXPECT_EQ(capture.take(),
              (std::vector<std::string>{"Varnel: publisher opened on 'Command'\n", "\n",
                                        "Varnel: peer 'evil\\x1B[2J\\nVarnel: fake' joined\n"}));
}

struct SendLineCase {
    uint64_t count;
    const char* line;
};

void PrintTo(const SendLineCase& c, std::ostream* os) {
    *os << c.count;
}

class NodeSendLine : public ::testing::TestWithParam<SendLineCase> {};

TEST_P(NodeSendLine, ShowsTheCountInDecimal) {
    EXPECT_EQ(send_line(GetParam().count), GetParam().line);
}

// The values sit at the edges of integer widths: 2147483648 is one past a signed 32-bit maximum,
// 4294967296 would wrap to 0 in 32 bits, and the largest uint64_t would print as -1 if treated as
// signed.
INSTANTIATE_TEST_SUITE_P(Counts, NodeSendLine,
                         ::testing::Values(SendLineCase{1, "第 1 次发送测试数据..."},
                                           SendLineCase{100, "第 100 次发送测试数据..."},
                                           SendLineCase{2147483647, "第 2147483647 次发送测试数据..."},
                                           SendLineCase{2147483648, "第 2147483648 次发送测试数据..."},
                                           SendLineCase{4294967296, "第 4294967296 次发送测试数据..."},
                                           SendLineCase{std::numeric_limits<uint64_t>::max(),
                                                        "第 18446744073709551615 次发送测试数据..."}));

TEST(NodeSendLineBytes, AreTheseUtf8Bytes) {
    EXPECT_EQ(send_line(7),
              "\xE7\xAC\xAC 7 "
              "\xE6\xAC\xA1\xE5\x8F\x91\xE9\x80\x81\xE6\xB5\x8B\xE8\xAF\x95\xE6\x95\xB0\xE6\x8D\xAE...");
}

// This program never calls test_init, so the client is missing for all of it.
TEST(NodeWithoutClient, PublishHelpersSendNothingAndSaySoOnce) {
    // The rest of the test means nothing if a client exists, so it stops here in that case.
    ASSERT_EQ(test_part, nullptr);
    const uint8_t data[4] = {0x55, 0xAA, 0x55, 0xAA};
    StdoutCapture capture;
    test_command_Pub(data, "test_Service", 4);
    test_telemetry_Pub(data, "test_Service", 4);
    // A null pointer with size 0 and a different destination must take the same quiet path as the
    // other calls.
    test_command_Pub(nullptr, "anyone", 0);
    test_telemetry_Pub(data, "test_Service", 4);
    // Four calls, two through each helper, give one line in total, so the notice is shared by both
    // helpers and not given once for each.
    EXPECT_EQ(capture.take(), "总线客户端尚未创建（test_init 未调用），消息未发送\n");
    EXPECT_EQ(no_client_text, "总线客户端尚未创建（test_init 未调用），消息未发送");
    // The helpers must not create a client on demand.
    EXPECT_EQ(test_part, nullptr);
}

}  // namespace
