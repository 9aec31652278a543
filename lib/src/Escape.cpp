/*
 * Rewrites a string so that a terminal prints it instead of acting on it, in one pass from front
 * to back. escape_text handles ASCII bytes itself and hands anything from 0x80 up to decode, whose
 * result decides between a byte escape, a code point escape and a plain copy. Each round takes at
 * least one byte off the front, so the loop also ends on malformed input.
 */
#include "VarnelEscape.h"

#include <cstdint>

namespace varnel {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_byte_escape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

void append_code_point_escape(std::string& out, uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(cp >> shift) & 0x0F];
    }
}

bool shown_escaped(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when
// the first byte does not start one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, or cut short).
size_t decode(std::string_view text, uint32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    size_t length = 0;
    uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (!continuation(b)) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Catches what the lead byte lets through: E0 80 80 gives 0, below the minimum of 0x800, and
    // F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto byte = static_cast<unsigned char>(text[0]);
        if (byte < 0x80) {
            if (byte == '\n') {
                out += "\\n";
            } else if (byte == '\t') {
                out += "\\t";
            } else if (byte == '\r') {
                out += "\\r";
            } else if (byte < 0x20 || byte == 0x7F) {
                append_byte_escape(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            text.remove_prefix(1);
            continue;
        }
        uint32_t cp = 0;
        const size_t length = decode(text, cp);
        if (length == 0) {
            // Only this one byte is consumed, so what follows is examined afresh: after a stray
            // E2, a newline still comes out as \n.
            append_byte_escape(out, byte);
            text.remove_prefix(1);
        } else {
            if (shown_escaped(cp)) {
                append_code_point_escape(out, cp);
            } else {
                out.append(text.data(), length);
            }
            text.remove_prefix(length);
        }
    }
    return out;
}

}  // namespace varnel
