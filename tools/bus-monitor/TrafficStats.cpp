#include "TrafficStats.h"

#include <algorithm>
#include <cstdio>

#include "Format.h"

namespace bus_monitor {

namespace {

std::string padded(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

void TrafficStats::add(const std::string& topic, const std::string& source, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& c = counts_[{topic, source}];
    ++c.messages;
    c.bytes += bytes;
    ++c.interval_messages;
    c.interval_bytes += bytes;
}

std::pair<size_t, size_t> TrafficStats::widths() const {
    size_t topic = 0;
    size_t source = 0;
    for (const auto& [key, c] : counts_) {
        topic = std::max(topic, tools::printable(key.first).size());
        source = std::max(source, tools::printable(key.second).size());
    }
    return {topic, source};
}

std::vector<std::string> TrafficStats::interval_lines(std::chrono::system_clock::time_point when,
                                                      double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [topic_width, source_width] = widths();
    const std::string stamp = tools::local_time(when);
    std::vector<std::string> lines;
    for (auto& [key, c] : counts_) {
        const double rate = seconds > 0 ? static_cast<double>(c.interval_messages) / seconds : 0.0;
        const double byte_rate = seconds > 0 ? static_cast<double>(c.interval_bytes) / seconds : 0.0;
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, "%9.1f msg/s  %12s/s  total %llu", rate,
                      tools::human_bytes(byte_rate).c_str(), static_cast<unsigned long long>(c.messages));
        lines.push_back(stamp + "  " + padded(tools::printable(key.first), topic_width) + "  " +
                        padded(tools::printable(key.second), source_width) + "  " + numbers);
        c.interval_messages = 0;
        c.interval_bytes = 0;
    }
    return lines;
}

std::vector<std::string> TrafficStats::total_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [topic_width, source_width] = widths();
    std::vector<std::string> lines;
    for (const auto& [key, c] : counts_) {
        lines.push_back("total  " + padded(tools::printable(key.first), topic_width) + "  " +
                        padded(tools::printable(key.second), source_width) + "  " +
                        std::to_string(c.messages) + (c.messages == 1 ? " message  " : " messages  ") +
                        std::to_string(c.bytes) + (c.bytes == 1 ? " byte" : " bytes"));
    }
    return lines;
}

}  // namespace bus_monitor
