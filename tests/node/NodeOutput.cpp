/*
 * Turns printed lines back into values by matching each line, whole, against the patterns below.
 * `parse` walks the lines with one index: an empty line is tried as the start of a report, which
 * is either consumed complete or not at all, and other lines are tried as send, telemetry and log
 * in turn. What fits nothing is recorded as broken and the walk moves on by one line, so a damaged
 * report gives several broken entries. `last_send` searches backwards instead and needs no full
 * parse.
 */
#include "NodeOutput.h"

#include <regex>

namespace nodeout {

namespace {

const std::regex kSend("第 ([1-9][0-9]*) 次发送测试数据\\.\\.\\.");
// The first group is greedy, so a source that itself contains " 到 " is split at the last one.
const std::regex kTelemetry("\\[遥测数据\\] 来自 (.*) 到 (.*) \\(([0-9]+)字节\\)");
const std::regex kLog("Varnel: .+|Fast DDS (error|warning|info) \\[.*\\]: .*");
const std::regex kSlotAbsent("Test([0-9]+)数据: 未收到");
const std::regex kSlotPresent(
    "Test([0-9]+)数据 \\[([1-9][0-9]*)字节\\]: ([0-9A-F]{2}(?: [0-9A-F]{2}){0,15})");
// Every pair brings its own leading space, so the first digit stands after 18 spaces.
const std::regex kContinuation(" {17}((?: [0-9A-F]{2}){1,16})");
const std::string kRule(50, '=');
const std::string kTitle = std::string(14, ' ') + "总结构体数据汇总";

// Steps by three, two digits and a space: "0A 10" gives 0x0A at index 0 and 0x10 at index 3.
void append_hex(std::vector<uint8_t>& out, const std::string& pairs) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 3) {
        out.push_back(static_cast<uint8_t>(std::stoi(pairs.substr(i, 2), nullptr, 16)));
    }
}

// Reads one report starting at lines[i] (its leading empty line). Returns the index after
// it, or i when the lines there are not one intact report.
size_t read_report(const std::vector<std::string>& lines, size_t i, Report& report) {
    // Null past the end, so that output cut off inside a report is refused rather than read out of
    // range.
    auto at = [&](size_t n) -> const std::string* { return n < lines.size() ? &lines[n] : nullptr; };
    size_t n = i;
    for (const std::string& expected : {std::string(), kRule, kTitle, kRule}) {
        if (!at(n) || *at(n) != expected) {
            return i;
        }
        ++n;
    }
    std::smatch m;
    for (int slot = 1; slot <= 10; ++slot) {
        const std::string* line = at(n++);
        if (!line) {
            return i;
        }
        // Slots are filled while reading, so `report` may be half written when this returns `i`;
        // the caller must then discard it.
        Slot& s = report[slot - 1];
        if (std::regex_match(*line, m, kSlotAbsent) && m[1] == std::to_string(slot)) {
            s = absent();
            continue;
        }
        if (!std::regex_match(*line, m, kSlotPresent) || m[1] != std::to_string(slot)) {
            return i;
        }
        // Length and first row are taken from `m` now, because matching a continuation line
        // overwrites it.
        const size_t length = std::stoul(m[2]);
        s.present = true;
        s.bytes.clear();
        append_hex(s.bytes, m[3]);
        // Every line but the last of a slot holds exactly 16 bytes.
        while (s.bytes.size() < length) {
            // For 20 bytes the first line gives 16 and the next 4. A first line of 15 is refused
            // here, as 15 is no multiple of 16.
            if (s.bytes.size() % 16 != 0 || !at(n) || !std::regex_match(*at(n), m, kContinuation)) {
                return i;
            }
            append_hex(s.bytes, m[1].str().substr(1));
            ++n;
        }
        // Catches a last line that is too long, such as two bytes on the continuation line of a
        // 17-byte slot.
        if (s.bytes.size() != length) {
            return i;
        }
    }
    // The closing empty line belongs to the report; left unread, it would be tried as the start of
    // another.
    for (const std::string& expected : {kRule, std::string()}) {
        if (!at(n) || *at(n) != expected) {
            return i;
        }
        ++n;
    }
    return n;
}

}  // namespace

Output parse(const std::vector<std::string>& lines) {
    Output out;
    std::smatch m;
    for (size_t i = 0; i < lines.size();) {
        const std::string& line = lines[i];
        if (line.empty()) {
            Report report;
            const size_t next = read_report(lines, i, report);
            if (next != i) {
                out.reports.push_back(report);
                i = next;
                continue;
            }
        } else if (std::regex_match(line, m, kSend)) {
            out.sends.push_back(std::stoull(m[1]));
            ++i;
            continue;
        } else if (std::regex_match(line, m, kTelemetry)) {
            out.telemetry.push_back({m[1], m[2], std::stoull(m[3])});
            ++i;
            continue;
        } else if (std::regex_match(line, kLog)) {
            out.logs.push_back(line);
            ++i;
            continue;
        }
        out.broken.push_back("line " + std::to_string(i + 1) + ": " + line);
        ++i;
    }
    return out;
}

uint64_t last_send(const std::vector<std::string>& lines) {
    std::smatch m;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (std::regex_match(*it, m, kSend)) {
            return std::stoull(m[1]);
        }
    }
    return 0;
}

Slot present(const std::string& bytes) {
    return {true, {bytes.begin(), bytes.end()}};
}

Slot absent() {
    return {false, {}};
}

// Both parts count: `present("")` differs from `absent()` though neither has bytes.
bool operator==(const Slot& a, const Slot& b) {
    return a.present == b.present && a.bytes == b.bytes;
}

}  // namespace nodeout
