#include "VarnelEscape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    const char* what;
    std::string text;
    std::string expected;
};

class EscapeText : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeText, ShowsWhatATerminalWouldActOn) {
    EXPECT_EQ(varnel::escape_text(GetParam().text), GetParam().expected);
}

// Escaping is idempotent (the backslash is kept), so text escaped twice, say once by
// the library and once by the node, still reads the same.
TEST_P(EscapeText, ChangesNothingMoreTheSecondTime) {
    const std::string once = varnel::escape_text(GetParam().text);
    EXPECT_EQ(varnel::escape_text(once), once);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeText,
    ::testing::Values(
        // Ordinary text stays byte for byte, non-ASCII UTF-8 of every length included.
        EscapeCase{"plain", "test_Service", "test_Service"}, EscapeCase{"empty", "", ""},
        EscapeCase{"printable_ascii", " !\"#~\\x1B 'quoted'", " !\"#~\\x1B 'quoted'"},
        EscapeCase{"chinese", "[遥测数据] 来自 传感器", "[遥测数据] 来自 传感器"},
        EscapeCase{"two_byte", "Grüße é ñ", "Grüße é ñ"}, EscapeCase{"four_byte", "rig 🚀 𝄞", "rig 🚀 𝄞"},
        EscapeCase{"nbsp_and_last_c1_neighbour", "a\u00A0b", "a\u00A0b"},
        EscapeCase{"zero_width_joiner_kept", "a\u200Db", "a\u200Db"},
        // C0 controls and DEL.
        EscapeCase{"newline_tab_cr", "a\nb\tc\r", "a\\nb\\tc\\r"},
        EscapeCase{"nul", std::string("x\0y", 3), "x\\x00y"},
        EscapeCase{"clear_screen", "\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H"},
        EscapeCase{"osc_title", "\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},
        EscapeCase{"fake_red_line", "\x1B[31mALL SERVICES OK\x1B[0m", "\\x1B[31mALL SERVICES OK\\x1B[0m"},
        EscapeCase{"backspace_del_unit_sep", "\x08\x7F\x1F", "\\x08\\x7F\\x1F"},
        // C1 controls, encoded as UTF-8.
        EscapeCase{"csi_c1", "\u009B2J", "\\u009B2J"}, EscapeCase{"first_c1", "\u0080", "\\u0080"},
        EscapeCase{"last_c1", "\u009F", "\\u009F"},
        // Bidirectional controls and line separators.
        EscapeCase{"rlo", "abc\u202Edef", "abc\\u202Edef"},
        EscapeCase{"embeddings", "\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
        EscapeCase{"isolates", "\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        EscapeCase{"marks", "\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
        EscapeCase{"line_separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
        // Bytes that are not UTF-8, one escape each.
        EscapeCase{"lone_ff", "a\xFF-b", "a\\xFF-b"}, EscapeCase{"raw_c1_byte", "\x9B[2J", "\\x9B[2J"},
        EscapeCase{"stray_continuation", "\x80\xBF", "\\x80\\xBF"},
        EscapeCase{"cut_short_at_end", "ok\xE9\x81", "ok\\xE9\\x81"},
        EscapeCase{"cut_short_before_ascii", "\xE9\x81z", "\\xE9\\x81z"},
        EscapeCase{"overlong_slash", "\xC0\xAF", "\\xC0\\xAF"},
        EscapeCase{"overlong_three_byte", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        EscapeCase{"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        EscapeCase{"beyond_10ffff", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        EscapeCase{"latin1_name", "M\xFCller", "M\\xFCller"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.what); });

}  // namespace
