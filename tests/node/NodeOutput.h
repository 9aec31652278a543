// Reads test-main's console output back into what it says: send numbers, telemetry
// announcements, log lines and summary reports. A line of no known form, or a report
// that is not intact, lands in `broken` with its line number.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nodeout {

struct Telemetry {
    std::string source;
    std::string destination;
    uint64_t size = 0;
};

struct Slot {
    bool present = false;
    std::vector<uint8_t> bytes;
};

using Report = std::array<Slot, 10>;

struct Output {
    std::vector<uint64_t> sends;
    std::vector<Telemetry> telemetry;
    std::vector<std::string> logs;
    std::vector<Report> reports;
    std::vector<std::string> broken;  // "line N: text"
};

Output parse(const std::vector<std::string>& lines);

// The number of the last send line, 0 before the first.
uint64_t last_send(const std::vector<std::string>& lines);

// A slot as the report shows the given bytes.
Slot present(const std::string& bytes);
Slot absent();

bool operator==(const Slot& a, const Slot& b);

}  // namespace nodeout
