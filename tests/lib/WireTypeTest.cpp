// The wire type: our direct serialiser must produce the generated type's bytes exactly
// (peers decode with generated code), and bad payloads must come back as undecoded.
#include <gtest/gtest.h>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "endpoints/WireType.h"
#include "varnel_messagePubSubTypes.h"

namespace {

using eprosima::fastrtps::rtps::SerializedPayload_t;

// One message as plain values. Both serialisers are fed from the same Fields, so a difference in
// the bytes can come only from the serialising.
struct Fields {
    std::string source, dest, kind, correlation_id, note;
    std::vector<uint8_t> payload;
};

// Copies the length actually written, not the capacity. A copy is needed because the payload frees
// its buffer when the caller returns.
std::vector<uint8_t> bytes_of(const SerializedPayload_t& p) {
    return {p.data, p.data + p.length};
}

// Serialises through the direct path. The outgoing message points at the payload bytes of f, so f
// has to stay alive and unchanged until serialize returns.
std::vector<uint8_t> ours(const Fields& f) {
    varnel::OutgoingMessage m{f.source,
                              f.dest,
                              f.kind,
                              f.correlation_id,
                              f.note,
                              f.payload.data(),
                              static_cast<uint32_t>(f.payload.size())};
    varnel::WireType type;
    // The provider is a function that yields the size; it is called at once, and its answer is the
    // whole room that serialize gets.
    const uint32_t size = type.getSerializedSizeProvider(&m)();
    EXPECT_EQ(size, varnel::serialized_size(m));
    SerializedPayload_t payload(size);
    EXPECT_TRUE(type.serialize(&m, &payload));
    return bytes_of(payload);
}

// The reference for ours: the same values go through the generated type, and the size that type
// asked for is handed back through provided_size.
std::vector<uint8_t> generated(const Fields& f, uint32_t* provided_size) {
    varnel::Message msg;
    msg.source(f.source);
    msg.dest(f.dest);
    msg.kind(f.kind);
    msg.correlation_id(f.correlation_id);
    msg.note(f.note);
    msg.payload(f.payload);
    varnel::MessagePubSubType type;
    *provided_size = type.getSerializedSizeProvider(&msg)();
    SerializedPayload_t payload(*provided_size);
    EXPECT_TRUE(type.serialize(&msg, &payload));
    return bytes_of(payload);
}

TEST(WireType, SerialisesExactlyAsTheGeneratedType) {
    // The lengths 1 to 5 exercise alignment. A CDR string is a 4-byte length, the characters and a
    // NUL, and the next length starts on a multiple of 4: "a" takes 4+2 bytes and needs 2 of
    // padding, "bb" takes 4+3 and needs 1, "ccc" takes 4+4 and needs none. Other cases cover all
    // fields empty, a 64 KiB payload, and bytes that are not valid UTF-8, which must pass
    // unchanged.
    const std::vector<Fields> cases = {
        {"", "", "", "", "", {}},
        {"test3_Service", "test_Service", "command", "", "", {0x55, 0xAA, 0x55, 0xAA}},
        {"a", "bb", "ccc", "dddd", "eeeee", {1, 2, 3}},
        {std::string(1024, 'x'), "\xe6\xb5\x8b", "k", "c", "n", std::vector<uint8_t>(65536, 7)},
        {"odd\xff\xfe", "d", "", "", "", {9}},
    };
    for (const auto& f : cases) {
        SCOPED_TRACE("source of " + std::to_string(f.source.size()) + " bytes, payload of " +
                     std::to_string(f.payload.size()));
        uint32_t provided = 0;
        const auto expected = generated(f, &provided);
        const auto actual = ours(f);
        EXPECT_EQ(actual, expected);
        // The size is used to reserve the buffer, so it may exceed the bytes written but must not
        // fall below them.
        EXPECT_GE(varnel::serialized_size({f.source, f.dest, f.kind, f.correlation_id, f.note,
                                           f.payload.data(), static_cast<uint32_t>(f.payload.size())}),
                  actual.size());
    }
}

TEST(WireType, DecodesValidAndRefusesBadPayloadsWithoutThrowing) {
    const Fields f{"test1_Service", "test_Service", "command", "c", "n", {1, 2, 3, 4, 5}};
    const auto good = ours(f);
    // Each call changes a fresh copy of the valid bytes, so a case differs from the good message
    // only in what its own lambda does.
    auto with = [&](auto change) {
        auto b = good;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool decodes;
    };
    // Bytes 0 to 3 are the encapsulation header and bytes 4 to 7 the length of source. Cutting at
    // 12 therefore leaves the header, that length and 4 characters of "test1_Service"; cutting 2
    // from the end leaves 3 of the 5 payload bytes.
    const std::vector<Case> cases = {
        {"valid", good, true},
        {"big-endian header on little-endian data", with([](auto& b) { b[1] = 0x00; }), false},
        {"unknown encapsulation", with([](auto& b) {
             b[0] = 0x7f;
             b[1] = 0x33;
         }),
         false},
        {"empty", {}, false},
        {"header only", {good.begin(), good.begin() + 4}, false},
        {"cut inside a string", {good.begin(), good.begin() + 12}, false},
        {"cut inside the payload", {good.begin(), good.end() - 2}, false},
        {"absurd payload length", with([](auto& b) {
             const size_t at = b.size() - 5 - 4;  // the sequence length before 5 payload bytes
             // The length now claims 4294967295 bytes where 5 remain.
             b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0xff;
         }),
         false},
        {"absurd string length", with([](auto& b) { b[4] = b[5] = b[6] = b[7] = 0xff; }), false},
    };
    varnel::WireType type;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than needed, so that the empty case still has a buffer. The true size is
        // set in length below, and that alone tells the decoder where the data ends.
        SerializedPayload_t payload(static_cast<uint32_t>(c.bytes.size() + 1));
        std::copy(c.bytes.begin(), c.bytes.end(), payload.data);
        payload.length = static_cast<uint32_t>(c.bytes.size());
        // A new object for each case, so failures counts only what this payload caused.
        varnel::ReceivedMessage out;
        bool ok = false;
        EXPECT_NO_THROW(ok = type.deserialize(&payload, &out));
        EXPECT_EQ(ok, c.decodes);
        // The result is reported twice, by the return value and in the object, and the two must
        // agree.
        EXPECT_EQ(out.decoded, c.decodes);
        if (c.decodes) {
            EXPECT_EQ(out.msg.source(), f.source);
            EXPECT_EQ(out.msg.payload(), f.payload);
        } else {
            EXPECT_EQ(out.failures.size(), 1u);
        }
    }
}

}  // namespace
