/*
 * Checks the text helpers in tools:: against exact strings, bytes and orderings. Where one rule
 * covers many inputs, a case struct or plain string feeds a parameterised suite, so each row runs
 * and fails by itself; the rest are single tests. Nothing is shared between tests, so their order
 * does not matter. Time points are built from fixed counts, and the local time is matched by a
 * pattern because its hour and minute depend on the machine's zone.
 */
#include "Format.h"

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

struct HexCase {
    std::vector<uint8_t> bytes;
    size_t limit;
    std::string expected;
};

class HexBytes : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexBytes, FormatsPairsAndCutsAtTheLimit) {
    const auto& c = GetParam();
    EXPECT_EQ(tools::hex_bytes(c.bytes.data(), c.bytes.size(), c.limit), c.expected);
}

// The count in the tail is size minus limit: 4 bytes at limit 2 leave "+2 bytes", 3 leave "+1
// byte" in the singular. A limit equal to the size adds no tail, and limit 0 starts with the mark
// itself, without a leading space.
INSTANTIATE_TEST_SUITE_P(Cases, HexBytes,
                         ::testing::Values(HexCase{{}, 16, ""}, HexCase{{0x05}, 16, "05"},
                                           HexCase{{0x0A, 0xFF, 0x00}, 16, "0A FF 00"},
                                           HexCase{{0x55, 0xAA, 0x55, 0xAA}, 4, "55 AA 55 AA"},
                                           HexCase{{0x55, 0xAA, 0x55, 0xAA}, 2, "55 AA … (+2 bytes)"},
                                           HexCase{{0x55, 0xAA, 0x55}, 2, "55 AA … (+1 byte)"},
                                           HexCase{{0x01, 0x02}, 0, "… (+2 bytes)"}));

struct ParseCase {
    std::string text;
    std::vector<uint8_t> expected;
};

class ParseHex : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHex, AcceptsTheUsualSpellings) {
    EXPECT_EQ(tools::parse_hex(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseHex,
                         ::testing::Values(ParseCase{"55AA55AA", {0x55, 0xAA, 0x55, 0xAA}},
                                           ParseCase{"55 aa 55 AA", {0x55, 0xAA, 0x55, 0xAA}},
                                           ParseCase{"de:ad:be:ef", {0xDE, 0xAD, 0xBE, 0xEF}},
                                           ParseCase{"0x01,0x0A", {0x01, 0x0A}}, ParseCase{"00", {0x00}},
                                           ParseCase{" 7f-80 ", {0x7F, 0x80}}));

class ParseHexRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseHexRejects, WithAMessageNamingTheText) {
    // A plain try block instead of EXPECT_THROW, because the message is examined too. FAIL()
    // returns from the test when nothing was thrown.
    try {
        tools::parse_hex(GetParam());
        FAIL() << "accepted '" << GetParam() << "'";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'" + GetParam() + "'"), std::string::npos) << e.what();
    }
}

// "5 5" shows that a separator may not split a pair, and "55,0x" that a prefix needs digits even
// after a good byte.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHexRejects,
                         ::testing::Values("", "5", "55 A", "GG", "5 5", "0x", "55,0x"));

struct PrintableCase {
    std::string text;
    std::string expected;
};

class Printable : public ::testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, KeepsEverythingOnOneLine) {
    EXPECT_EQ(tools::printable(GetParam().text), GetParam().expected);
}

// The explicit length 3 keeps the zero byte; built from the bare literal, the string would end
// after "x".
INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(PrintableCase{"test_Service", "test_Service"}, PrintableCase{"a\nb", "a\\nb"},
                      PrintableCase{"a\tb\r", "a\\tb\\r"}, PrintableCase{std::string("x\0y", 3), "x\\x00y"},
                      PrintableCase{"\x1b[31m", "\\x1B[31m"}, PrintableCase{"遥测", "遥测"}));

TEST(OneLine, JoinsTheLinesOfAMultiLineText) {
    EXPECT_EQ(
        tools::one_line("PARSE ERROR: :1:6: parse error\ndest = = 'x'\n     ^; Could not create filter"),
        "PARSE ERROR: :1:6: parse error | dest = = 'x' | ^; Could not create filter");
    EXPECT_EQ(tools::one_line("plain"), "plain");
    // The carriage return, the blank line and the spaces around "b" all vanish, so no empty piece
    // appears between separators.
    EXPECT_EQ(tools::one_line("a\r\n\n  b  \n"), "a | b");
    EXPECT_EQ(tools::one_line("tab\tinside"), "tab\\tinside");
}

TEST(HumanBytes, PicksTheUnit) {
    EXPECT_EQ(tools::human_bytes(0), "0 B");
    EXPECT_EQ(tools::human_bytes(1023), "1023 B");
    EXPECT_EQ(tools::human_bytes(1536), "1.5 KiB");
    EXPECT_EQ(tools::human_bytes(3.5 * 1024 * 1024), "3.5 MiB");
}

TEST(LocalTime, HasMilliseconds) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567890123));
    const std::string text = tools::local_time(t);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.123)"))) << text;
}

TEST(IsoTime, UtcWithMicroseconds) {
    EXPECT_EQ(
        tools::iso_time(std::chrono::system_clock::time_point(std::chrono::microseconds(1766325723000001))),
        "2025-12-21T14:02:03.000001Z");
    EXPECT_EQ(tools::iso_time(std::chrono::system_clock::time_point(std::chrono::microseconds(0))),
              "1970-01-01T00:00:00.000000Z");
}

// "test2" sorts before "test02": the values are equal, so the spelling breaks the tie. The longest
// numbers do not fit in 64 bits, so converting them to an integer would not give this order.
TEST(NaturalLess, NumbersInNamesCompareAsNumbers) {
    // Each name before the next, and never the other way round.
    const std::vector<std::string> order{"",
                                         "a",
                                         "test1_Service",
                                         "test2_Service",
                                         "test02_Service",
                                         "test10_Service",
                                         "test10a",
                                         "test10b",
                                         "test99999999999999999999",
                                         "test100000000000000000000",
                                         "testa"};
    for (size_t i = 0; i < order.size(); ++i) {
        // j also takes the value i, which demands false for a name against itself, as std::sort
        // requires of its comparison.
        for (size_t j = 0; j < order.size(); ++j) {
            EXPECT_EQ(tools::natural_less(order[i], order[j]), i < j)
                << "'" << order[i] << "' vs '" << order[j] << "'";
        }
    }
}

TEST(DisplayWidth, CountsCharactersNotBytes) {
    EXPECT_EQ(tools::display_width("abc"), 3u);
    // One arrow, one space and three Chinese characters make 5, although they take 13 bytes in
    // UTF-8. Each Chinese character counts as one, not as two columns.
    EXPECT_EQ(tools::display_width("→ 传感器"), 5u);
}

}  // namespace
