// The summary report: its exact text, the hex layout, absent slots, and that nothing
// of its formatting reaches other output.
#include <gtest/gtest.h>

#include <iostream>
#include <numeric>

#include "SendLine.h"
#include "StdoutCapture.h"
#include "WriteCapture.h"
#include "test.h"

namespace {

// Values rise by one from `first`: 16 bytes from 0xF0 end exactly at 0xFF.
std::vector<uint8_t> count_up(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// Maps slot numbers 1 to 10 to the separately named members. The index is not checked, so `slot`
// must stay in that range. The reference points into `total` and is valid only as long as that
// record lives.
std::vector<uint8_t>& payload_of(TotalData& total, int slot) {
    std::vector<uint8_t>* slots[] = {
        &total.test1.data, &total.test2.data, &total.test3.data, &total.test4.data, &total.test5.data,
        &total.test6.data, &total.test7.data, &total.test8.data, &total.test9.data, &total.test10.data};
    return *slots[slot - 1];
}

// Each slot holds its own number as its one byte, so a payload shown under the wrong slot changes
// the text: slot 1 shows 01, slot 10 shows 0A.
TotalData all_present() {
    TotalData total;
    for (int slot = 1; slot <= 10; ++slot) {
        payload_of(total, slot) = {static_cast<uint8_t>(slot)};
        total.received[slot - 1] = true;
    }
    return total;
}

// Begins with an empty line, just as the footer ends with one; both are part of the report.
const char kHeader[] =
    "\n"
    "==================================================\n"
    "              总结构体数据汇总\n"
    "==================================================\n";
const char kFooter[] =
    "==================================================\n"
    "\n";

// The report that the system's documentation gives as its example.
const char kExampleReport[] = R"(
==================================================
              总结构体数据汇总
==================================================
Test1数据 [4字节]: 55 AA 55 AA
Test2数据 [20字节]: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F
                  10 11 12 13
Test3数据: 未收到
Test4数据 [1字节]: 04
Test5数据 [1字节]: 05
Test6数据 [1字节]: 06
Test7数据 [1字节]: 07
Test8数据 [1字节]: 08
Test9数据 [1字节]: 09
Test10数据 [1字节]: 0A
==================================================

)";

// Slot 3 gets no payload, yet every mark is set, its own too. The example's absent line for slot 3
// therefore comes from the empty payload, not from a clear mark.
TotalData example_record() {
    TotalData total;
    total.test1.data = {0x55, 0xAA, 0x55, 0xAA};
    total.test2.data = count_up(20);
    for (int slot = 4; slot <= 10; ++slot) {
        payload_of(total, slot) = {static_cast<uint8_t>(slot)};
    }
    for (bool& mark : total.received) {
        mark = true;
    }
    return total;
}

TEST(NodeReport, MatchesTheDocumentedExampleByteForByte) {
    const TotalData total = example_record();
    EXPECT_EQ(report_text(total), kExampleReport);

    // Comparing with a list of one string checks the text and the number of writes together; the
    // same bytes in two writes would fail.
    WriteCapture capture;
    total.printAllData();
    EXPECT_EQ(capture.take(), std::vector<std::string>{kExampleReport}) << "one write, all of the report";
}

TEST(NodeReport, TextsAreTheseUtf8Bytes) {
    // 总结构体数据汇总, Test1数据, 字节, 未收到: checked as bytes, whatever the editor did.
    const std::string title =
        "\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20\x20"
        "\xE6\x80\xBB\xE7\xBB\x93\xE6\x9E\x84\xE4\xBD\x93\xE6\x95\xB0\xE6\x8D\xAE"
        "\xE6\xB1\x87\xE6\x80\xBB\n";
    const std::string absent_line = "Test3\xE6\x95\xB0\xE6\x8D\xAE: \xE6\x9C\xAA\xE6\x94\xB6\xE5\x88\xB0\n";
    const std::string present_line =
        "Test1\xE6\x95\xB0\xE6\x8D\xAE [4\xE5\xAD\x97\xE8\x8A\x82]: 55 AA 55 AA\n";
    const std::string report = report_text(example_record());
    // The neighbouring characters pin the position: the title must stand directly between two
    // rules, and each slot line must begin right after a line feed.
    EXPECT_NE(report.find("=\n" + title + "="), std::string::npos);
    EXPECT_NE(report.find("\n" + absent_line), std::string::npos);
    EXPECT_NE(report.find("\n" + present_line), std::string::npos);
}

// One payload and the text it must produce in slot 5; the other nine slots stay as `all_present`
// fills them.
struct LayoutCase {
    const char* name;
    std::vector<uint8_t> payload;
    std::string block;  // what slot 5 shows, line feeds included
};

// googletest finds this by argument type and prints the case's name in messages instead of the
// struct's raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}
// 300 bytes of AB: 18 full lines of 16 and one of 12.
std::string block_of_300_bytes() {
    const std::string row = "AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB";
    std::string block = "Test5数据 [300字节]: " + row + "\n";
    // Starts at 1 because the labelled line already holds the first 16 bytes. Seventeen more rows
    // make 18 x 16 = 288, and the last line adds the remaining 12.
    for (int line = 1; line < 18; ++line) {
        block += "                  " + row + "\n";
    }
    return block + "                  AB AB AB AB AB AB AB AB AB AB AB AB\n";
}

class NodeReportLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NodeReportLayout, SlotBlockShowsTheBytes) {
    TotalData total = all_present();
    total.test5.data = GetParam().payload;
    const std::string report = report_text(total);
    // The whole report is compared, not just the block of slot 5, so a stray line feed or a change
    // to a neighbouring slot fails too.
    const std::string expected = std::string(kHeader) + "Test1数据 [1字节]: 01\nTest2数据 [1字节]: 02\n" +
                                 "Test3数据 [1字节]: 03\nTest4数据 [1字节]: 04\n" + GetParam().block +
                                 "Test6数据 [1字节]: 06\nTest7数据 [1字节]: 07\nTest8数据 [1字节]: 08\n" +
                                 "Test9数据 [1字节]: 09\nTest10数据 [1字节]: 0A\n" + kFooter;
    EXPECT_EQ(report, expected);
}

// The sizes sit on the edges of the 16-byte row: 16 fills one line with no empty continuation
// after it, 17 puts a single byte on the second, and 33 needs a third. The last argument builds
// the test names, which must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Payloads, NodeReportLayout,
    ::testing::Values(LayoutCase{"SixteenBytesOnOneLine", count_up(16, 0xF0),
                                 "Test5数据 [16字节]: F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF\n"},
                      LayoutCase{"SeventeenthByteOnAContinuationLine", count_up(17, 0x20),
                                 "Test5数据 [17字节]: 20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F\n"
                                 "                  30\n"},
                      LayoutCase{"ThirtyThreeBytesOnThreeLines", count_up(33, 0x80),
                                 "Test5数据 [33字节]: 80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F\n"
                                 "                  90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F\n"
                                 "                  A0\n"},
                      LayoutCase{"BytesBelow0x10KeepTheirLeadingZero",
                                 {0x00, 0x05, 0x0A, 0x0F, 0x10},
                                 "Test5数据 [5字节]: 00 05 0A 0F 10\n"},
                      LayoutCase{"OneByte", {0xFF}, "Test5数据 [1字节]: FF\n"},
                      LayoutCase{"LengthInDecimal", std::vector<uint8_t>(300, 0xAB), block_of_300_bytes()}),
    [](const auto& info) { return std::string(info.param.name); });

// Which slots a report shows as absent: mark clear, or mark set with nothing in it.
struct AbsentCase {
    const char* name;
    // Value given to the slot's entry in `received`.
    bool mark;
    // Whether the slot holds one byte or nothing.
    bool payload;
};

void PrintTo(const AbsentCase& c, std::ostream* os) {
    *os << c.name;
}

// Every kind of absence is paired with every slot, 3 x 10 = 30 tests; `Range(1, 11)` leaves out
// its upper end.
class NodeReportAbsent : public ::testing::TestWithParam<std::tuple<AbsentCase, int>> {};

TEST_P(NodeReportAbsent, OnlyThatSlotShowsAsAbsent) {
    const auto& [c, slot] = GetParam();
    TotalData total = all_present();
    // 0x7E is no slot's usual byte. With the mark clear it is still in the record, but the report
    // must show the slot as absent.
    payload_of(total, slot) = c.payload ? std::vector<uint8_t>{0x7E} : std::vector<uint8_t>{};
    total.received[slot - 1] = c.mark;
    const std::string report = report_text(total);
    for (int k = 1; k <= 10; ++k) {
        // The leading line feed ties the match to the start of a line; for slot 1 it is the one
        // that ends the header.
        const std::string label = "\nTest" + std::to_string(k) + "数据";
        const std::string absent_line = label + ": 未收到\n";
        // Payloads are shown in hexadecimal, so slots 1 to 9 read 01 to 09 but slot 10 reads 0A.
        const std::string present_line =
            label + " [1字节]: " + (k == 10 ? "0A" : "0" + std::to_string(k)) + "\n";
        if (k == slot) {
            EXPECT_NE(report.find(absent_line), std::string::npos) << "slot " << k << "\n" << report;
        } else {
            EXPECT_NE(report.find(present_line), std::string::npos) << "slot " << k << "\n" << report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, NodeReportAbsent,
                         ::testing::Combine(::testing::Values(AbsentCase{"MarkClear", false, true},
                                                              AbsentCase{"MarkSetButEmpty", true, false},
                                                              AbsentCase{"MarkClearAndEmpty", false, false}),
                                            ::testing::Range(1, 11)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Slot" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Reset clears the marks only. The slots show as absent although their bytes are still there, so a
// payload by itself does not say that its slot was received in the current cycle.
TEST(NodeReport, AfterResetEverySlotIsAbsentButThePayloadsStay) {
    TotalData total = example_record();
    total.reset();
    EXPECT_FALSE(total.allReceived());
    std::string expected = kHeader;
    for (int k = 1; k <= 10; ++k) {
        expected += "Test" + std::to_string(k) + "数据: 未收到\n";
    }
    expected += kFooter;

    StdoutCapture capture;
    total.printAllData();
    EXPECT_EQ(capture.take(), expected);
    EXPECT_EQ(total.test1.data, (std::vector<uint8_t>{0x55, 0xAA, 0x55, 0xAA}));
    EXPECT_EQ(total.test2.data, count_up(20));
    EXPECT_EQ(total.test10.data, std::vector<uint8_t>{10});
}

TEST(NodeReport, AllReceivedOnlyWhenEveryMarkIsSet) {
    TotalData total = all_present();
    EXPECT_TRUE(total.allReceived());
    // Clears one mark at a time in a fresh record, so each of the ten is shown to matter by itself
    // while the other nine are set.
    for (int clear = 0; clear < 10; ++clear) {
        TotalData one_missing = all_present();
        one_missing.received[clear] = false;
        EXPECT_FALSE(one_missing.allReceived()) << "mark " << clear + 1 << " clear";
    }
    // A new record must not count as complete either.
    EXPECT_FALSE(TotalData{}.allReceived());
}

TEST(NodeReport, LaterOutputShowsItsNumbersInDecimal) {
    // Taken before anything is printed, to compare with the stream's state at the end.
    const auto flags = std::cout.flags();
    std::vector<uint8_t> payload(255, 0xEE);

    StdoutCapture capture;
    // The report goes first because it is the output that formats in hexadecimal. Were that
    // setting to stay on the stream, the 255, 26 and 10 printed after it could come out as ff, 1a
    // and a.
    example_record().printAllData();
    telemetry_callback("test7_Service", "test_Service", "telemetry", "", "", payload);
    testWriteLog(send_line(26));
    std::cout << 255 << ' ' << 10 << std::endl;
    const std::string out = capture.take();

    // Skips the report by its length in bytes, not characters, as the Chinese text takes several
    // bytes each. Output shorter than the report makes `substr` throw, which also fails the test.
    const std::string after = out.substr(std::string(kExampleReport).size());
    EXPECT_EQ(after,
              "[遥测数据] 来自 test7_Service 到 test_Service (255字节)\n"
              "第 26 次发送测试数据...\n"
              "255 10\n");
    EXPECT_EQ(std::cout.flags(), flags);
}

}  // namespace
