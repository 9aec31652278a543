// The field-equality filter: which expressions it takes (the rest go to Fast DDS's SQL
// filter), and that it reads the text fields exactly as the decoder does.
#include <gtest/gtest.h>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "endpoints/FieldFilter.h"
#include "endpoints/WireType.h"

namespace {

// Runs the filter's two halves against tables of good and bad input. The first test hands
// expressions and parameters to the parser and checks the field and value of those it accepts. The
// second encodes a real message through WireType, reads its text fields back, then damages the
// bytes and requires both the field reader and the full decoder to refuse them.
TEST(FieldFilter, TakesOnlyAFieldEqualToOneLiteral) {
    struct Case {
        const char* expression;
        std::vector<std::string> params;
        bool taken;
        const char* field;
        const char* value;
    };
    const std::vector<Case> cases = {
        {"dest = 'test_Service'", {}, true, "dest", "test_Service"},
        {"  source='a b'  ", {}, true, "source", "a b"},
        {"dest = ''", {}, true, "dest", ""},
        {"kind = %0", {"'command'"}, true, "kind", "command"},
        {"note = %1", {"'x'", "'y'"}, true, "note", "y"},
        {"dest = %1", {"'x'"}, false, "", ""},           // no such parameter
        {"dest = %0", {"test_Service"}, false, "", ""},  // a parameter must be a quoted literal
        {"nosuch = 'x'", {}, false, "", ""},
        {"payload = 'x'", {}, false, "", ""},
        {"dest = 'a' AND kind = 'b'", {}, false, "", ""},
        {"dest <> 'x'", {}, false, "", ""},
        {"dest >= 'x'", {}, false, "", ""},
        {"dest = x", {}, false, "", ""},
        {"dest = 'it''s'", {}, false, "", ""},
        {"dest LIKE 'test%'", {}, false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        const auto test = varnel::parse_field_test(c.expression, c.params);
        // This has to be an ASSERT: the lines below dereference the optional, which is empty if an
        // expression was refused unexpectedly.
        ASSERT_EQ(test.has_value(), c.taken);
        if (c.taken) {
            // The parsed test holds an index into kTextFields, not a name, so the name is looked
            // up before comparing.
            EXPECT_EQ(varnel::kTextFields[test->field], c.field);
            EXPECT_EQ(test->value, c.value);
        }
    }
}

// Encodes a message whose kind, correlation id and note are fixed to "command", "c1" and "n", the
// values the test expects in fields 2 to 4. The result is a copy of the first p.length bytes,
// because the payload object frees its own buffer on return.
std::vector<uint8_t> serialized(const std::string& source, const std::string& dest, size_t payload_size) {
    const std::string kind = "command", corr = "c1", note = "n";
    std::vector<uint8_t> bytes(payload_size, 0xAB);
    varnel::OutgoingMessage m{
        source, dest, kind, corr, note, bytes.data(), static_cast<uint32_t>(bytes.size())};
    eprosima::fastrtps::rtps::SerializedPayload_t p(varnel::serialized_size(m));
    varnel::WireType type;
    EXPECT_TRUE(type.serialize(&m, &p));
    return {p.data, p.data + p.length};
}

TEST(FieldFilter, ReadsTheTextFieldsAndRefusesWhatDoesNotDecode) {
    const auto good = serialized("test3_Service", "test_Service", 5);
    std::array<std::string_view, 5> fields;
    std::string why;
    ASSERT_TRUE(varnel::read_text_fields(good.data(), good.size(), fields, why)) << why;
    EXPECT_EQ(fields[0], "test3_Service");
    EXPECT_EQ(fields[1], "test_Service");
    EXPECT_EQ(fields[2], "command");
    EXPECT_EQ(fields[3], "c1");
    EXPECT_EQ(fields[4], "n");

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Returns the first n bytes of the good message, and n must not exceed its size. cut(4) leaves
    // only the encapsulation header; cut(12) adds the 4-byte length of the first string and 4 of
    // its characters.
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    const std::vector<Case> bad = {
        {"empty", {}},
        {"unknown encapsulation", {0x00, 0x7f, 0x00, 0x00, 1, 0, 0, 0, 0}},
        {"header only", cut(4)},
        {"cut inside a field", cut(12)},
        {"cut inside the payload", cut(good.size() - 1)},
        {"absurd length", {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 'a'}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        // Without this, a reason left by the previous case would satisfy the check that this one
        // gave its own.
        why.clear();
        EXPECT_FALSE(varnel::read_text_fields(c.bytes.data(), c.bytes.size(), fields, why));
        EXPECT_FALSE(why.empty());
        // The decoder agrees that these do not decode.
        eprosima::fastrtps::rtps::SerializedPayload_t p(static_cast<uint32_t>(c.bytes.size() + 1));
        std::copy(c.bytes.begin(), c.bytes.end(), p.data);
        // Copying into data does not set the length. It is the input's size, one less than the
        // allocation, whose spare byte keeps the empty case from asking for a buffer of zero
        // bytes.
        p.length = static_cast<uint32_t>(c.bytes.size());
        varnel::ReceivedMessage out;
        varnel::WireType type;
        EXPECT_FALSE(type.deserialize(&p, &out));
    }
}

}  // namespace
