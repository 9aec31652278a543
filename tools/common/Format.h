// Text helpers shared by the tools: hexadecimal payloads, local time stamps,
// names made safe for one console line, and byte counts for people.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// "55 AA 55 AA": upper-case pairs, one space apart. Past `limit` bytes the rest is
// summarised as "… (+N bytes)"; a limit of 0 shows no bytes at all.
std::string hex_bytes(const uint8_t* data, size_t size, size_t limit);

// Parses "55AA55AA", "55 AA 55 AA", "55:aa:55:aa" or "0x55,0xAA": pairs of hex digits,
// optionally separated by spaces, ':', ',' or '-', each pair optionally after "0x".
// Throws std::invalid_argument naming the offending text.
std::vector<uint8_t> parse_hex(const std::string& text);

// "14:02:03.123" in local time.
std::string local_time(std::chrono::system_clock::time_point t);

// "2026-12-21T14:02:03.123456Z": ISO 8601 in UTC, with microseconds.
std::string iso_time(std::chrono::system_clock::time_point t);

// Text from the bus made safe for one console line: varnel::escape_text (controls as \n,
// \x1B, \u202E; invalid UTF-8 as \xFF).
std::string printable(const std::string& text);

// A text that may span lines (an error from Fast DDS's filter parser, say) as one line:
// the lines trimmed and joined with " | ".
std::string one_line(const std::string& text);

// The columns a text takes on a terminal, counted in UTF-8 code points.
size_t display_width(const std::string& text);

// Natural order: digit runs compare as numbers, so "test2" comes before "test10".
bool natural_less(const std::string& a, const std::string& b);

// "512 B", "1.5 KiB", "3.2 MiB".
std::string human_bytes(double bytes);

}  // namespace tools
