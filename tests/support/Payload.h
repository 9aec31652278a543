// Test payloads that a receiver can check byte for byte: the sequence number travels in
// correlation_id, and the bytes follow a pattern that depends on it and on the size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<uint8_t> numbered_payload(uint64_t seq, size_t size) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) {
        v[i] = static_cast<uint8_t>(i * 131 + seq * 7 + (i >> 8) * 3 + (i >> 16));
    }
    return v;
}

inline bool payload_intact(const std::vector<uint8_t>& got, uint64_t seq, size_t size) {
    return got == numbered_payload(seq, size);
}

// Hex text of arbitrary bytes, for names that cannot travel on a command line as they are.
inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return out;
}

}  // namespace testsupport
