/*
 * Turns bytes, times and text into forms fit for one console line, reads hex bytes back, and
 * orders names naturally. The functions keep no state between calls. Text meant for display ends
 * in varnel::escape_text by way of printable, which one_line applies last.
 */
#include "Format.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "VarnelEscape.h"

namespace tools {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Returns -1 for anything that is not a hex digit, which parse_hex turns into an error naming the
// character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_separator(char c) {
    return c == ' ' || c == ':' || c == ',' || c == '-';
}

}  // namespace

std::string hex_bytes(const uint8_t* data, size_t size, size_t limit) {
    const size_t shown = size < limit ? size : limit;
    std::string out;
    // Three characters per shown byte, plus room for the tail that counts the rest.
    out.reserve(shown * 3 + 24);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    if (shown < size) {
        // With a limit of 0 nothing precedes the tail, so it gets no leading space.
        if (!out.empty()) {
            out += ' ';
        }
        out += "… (+" + std::to_string(size - shown) + (size - shown == 1 ? " byte)" : " bytes)");
    }
    return out;
}

std::vector<uint8_t> parse_hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    const auto bad = [&text](const std::string& why) {
        return std::invalid_argument("'" + text + "' is not hex bytes: " + why);
    };
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        // Tested before the digits, because the '0' of "0x" is itself a valid digit and the 'x'
        // would then be refused. The prefix is optional before each pair, so "0x55AA" and
        // "0x550xAA" both give 55 AA.
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            if (i >= text.size() || is_separator(text[i])) {
                throw bad("'0x' without digits");
            }
        }
        const int high = hex_value(text[i]);
        if (high < 0) {
            throw bad(std::string("'") + text[i] + "' is not a hex digit");
        }
        // Pairs may not be split: "5 5" is refused rather than read as 55. The bounds test also
        // protects the read of text[i + 1] below.
        if (i + 1 >= text.size() || is_separator(text[i + 1])) {
            throw bad("an odd number of hex digits");
        }
        const int low = hex_value(text[i + 1]);
        if (low < 0) {
            throw bad(std::string("'") + text[i + 1] + "' is not a hex digit");
        }
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        i += 2;
    }
    // Reached with nothing for empty text and for text made of separators alone.
    if (bytes.empty()) {
        throw bad("no bytes given");
    }
    return bytes;
}

std::string local_time(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    // localtime_r fills this local struct, so threads formatting times at once do not share a
    // result.
    std::tm parts{};
    localtime_r(&seconds, &parts);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return buf;
}

std::string iso_time(std::chrono::system_clock::time_point t) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Rounds towards the past so that times before 1970 work too: -1 µs gives micros 999999 and
    // seconds -1, which prints as 23:59:59.999999 on the day before the epoch.
    const auto micros = ((us % 1000000) + 1000000) % 1000000;
    const std::time_t seconds = static_cast<std::time_t>((us - micros) / 1000000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(micros));
    return buf;
}

std::string printable(const std::string& text) {
    return varnel::escape_text(text);
}

std::string one_line(const std::string& text) {
    std::string out;
    size_t start = 0;
    // Blank pieces are skipped, so "a\r\n  b" becomes "a | b" although the \r\n pair yields an
    // empty piece in the middle. The last piece sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string piece = text.substr(start, end - start);
        const size_t first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            const size_t last = piece.find_last_not_of(" \t");
            out += (out.empty() ? "" : " | ") + piece.substr(first, last - first + 1);
        }
        start = end + 1;
    }
    // Escaping comes last; done earlier, it would turn the line breaks into visible text and leave
    // nothing to split on.
    return printable(out);
}

size_t display_width(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes of
        // "é" add 1. Wide characters also count as one.
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

bool natural_less(const std::string& a, const std::string& b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i;
            size_t ej = j;
            while (ei < a.size() && digit(a[ei])) {
                ++ei;
            }
            while (ej < b.size() && digit(b[ej])) {
                ++ej;
            }
            // Leading zeros do not make a number larger; the longer run of the rest is.
            size_t si = i;
            size_t sj = j;
            // Stops before the last digit, so "000" keeps one "0" to compare.
            while (si + 1 < ei && a[si] == '0') {
                ++si;
            }
            while (sj + 1 < ej && b[sj] == '0') {
                ++sj;
            }
            const std::string_view na(a.data() + si, ei - si);
            const std::string_view nb(b.data() + sj, ej - sj);
            // Without leading zeros, more digits means a larger number, and runs of equal length
            // compare as text just as they do as numbers. No conversion takes place, so a run of
            // any length works without overflow.
            if (na.size() != nb.size()) {
                return na.size() < nb.size();
            }
            if (na != nb) {
                return na < nb;
            }
            // Decides at once, ahead of whatever follows the digits: "a2b5" comes before "a02b1".
            if (ei - i != ej - j) {
                return ei - i < ej - j;  // "02" after "2", so that the order is strict
            }
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) {
            // Compared as unsigned, so bytes of 0x80 and above sort after ASCII even where char is
            // signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        }
        ++i;
        ++j;
    }
    // At least one text is used up here, and the one with nothing left comes first: "test" before
    // "test2". Equal texts give false, as a sort's ordering requires.
    return a.size() - i < b.size() - j;
}

// MiB is the largest unit, so 2 GiB prints as "2048.0 MiB"; 1536 bytes print as "1.5 KiB".
std::string human_bytes(double bytes) {
    char buf[32];
    if (bytes < 1024.0) {
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    } else if (bytes < 1024.0 * 1024.0) {
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
    }
    return buf;
}

}  // namespace tools
