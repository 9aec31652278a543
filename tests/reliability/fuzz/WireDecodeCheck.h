// One input through the wire type's decoder, and what must hold afterwards. Shared by the
// libFuzzer target (built with clang) and the regression test that replays what it found.
//  - Decoding never crashes or throws; an input that does not decode says why.
//  - A message that decodes encodes again within serialized_size() bytes (exactly that many
//    when no text holds a NUL), and that encoding decodes to the same fields. A CDR string
//    ends at its first NUL, so a text that arrived with one inside comes back cut there.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "endpoints/WireType.h"

namespace rel {

inline std::string up_to_nul(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

// "" when everything holds, else what broke.
inline std::string check_wire_decode(const uint8_t* data, size_t size) {
    using eprosima::fastrtps::rtps::SerializedPayload_t;
    static varnel::WireType type;

    // Exactly `size` bytes, so that AddressSanitizer sees any read past the sample.
    SerializedPayload_t payload(static_cast<uint32_t>(size));
    if (size > 0) {
        std::memcpy(payload.data, data, size);
    }
    payload.length = static_cast<uint32_t>(size);
    varnel::ReceivedMessage first;
    type.deserialize(&payload, &first);
    if (!first.decoded) {
        return first.failures.empty() ? "an input that does not decode gives no reason" : "";
    }

    const auto& m = first.msg;
    const varnel::OutgoingMessage out{m.source(),
                                      m.dest(),
                                      m.kind(),
                                      m.correlation_id(),
                                      m.note(),
                                      m.payload().data(),
                                      static_cast<uint32_t>(m.payload().size())};
    const uint32_t expected = varnel::serialized_size(out);
    SerializedPayload_t again(expected);
    if (!type.serialize(const_cast<varnel::OutgoingMessage*>(&out), &again)) {
        return "a decoded message does not encode again in serialized_size() = " + std::to_string(expected) +
               " bytes";
    }
    const bool nul_inside =
        m.source().find('\0') != std::string::npos || m.dest().find('\0') != std::string::npos ||
        m.kind().find('\0') != std::string::npos || m.correlation_id().find('\0') != std::string::npos ||
        m.note().find('\0') != std::string::npos;
    if (again.length > expected || (!nul_inside && again.length != expected)) {
        return "serialized_size() says " + std::to_string(expected) + " bytes, the encoding took " +
               std::to_string(again.length);
    }
    varnel::ReceivedMessage second;
    type.deserialize(&again, &second);
    if (!second.decoded) {
        return "a re-encoded message does not decode: " +
               (second.failures.empty() ? std::string("no reason") : second.failures.back());
    }
    const auto& n = second.msg;
    if (n.source() != up_to_nul(m.source()) || n.dest() != up_to_nul(m.dest()) ||
        n.kind() != up_to_nul(m.kind()) || n.correlation_id() != up_to_nul(m.correlation_id()) ||
        n.note() != up_to_nul(m.note()) || n.payload() != m.payload()) {
        return "a message changed in a round trip through the wire type";
    }
    return "";
}

}  // namespace rel
