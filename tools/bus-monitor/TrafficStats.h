// Message and byte rates per topic and source, like the usual topic-rate tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bus_monitor {

class TrafficStats {
public:
    // Any thread: one message of `bytes` payload bytes arrived.
    void add(const std::string& topic, const std::string& source, size_t bytes);

    // One line per topic and source seen so far, for the `seconds` since the last call:
    // "14:02:04.000  Command    test1_Service     10.0 msg/s     40 B/s  total 52".
    std::vector<std::string> interval_lines(std::chrono::system_clock::time_point when, double seconds);

    // "total  Command    test1_Service  52 messages  208 bytes", one per topic and source.
    std::vector<std::string> total_lines() const;

private:
    struct Counts {
        uint64_t messages = 0;
        uint64_t bytes = 0;
        uint64_t interval_messages = 0;
        uint64_t interval_bytes = 0;
    };
    std::pair<size_t, size_t> widths() const;  // with mutex_ held

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Counts> counts_;  // (topic, source)
};

}  // namespace bus_monitor
