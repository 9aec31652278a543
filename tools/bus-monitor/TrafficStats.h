// Rates per topic and source, inter-arrival statistics over a window of the last
// arrivals (mean rate, min, max, standard deviation, as the usual topic-rate tools give),
// and per writer the samples missing by sequence number and those that came out of order.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bus_monitor {

class TrafficStats {
public:
    using Clock = std::chrono::steady_clock;

    // `window`: arrivals the inter-arrival statistics look back on. Without `count_gaps`
    // (a content filter leaves holes in the sequence of what arrives) loss is not counted.
    explicit TrafficStats(size_t window = 1000, bool count_gaps = true);

    // Any thread: one message of `bytes` payload bytes from the writer `writer_guid` (called
    // `participant`, "" if not yet known) with its sequence number.
    void add(const std::string& topic, const std::string& source, size_t bytes, Clock::time_point when,
             const std::string& writer_guid, const std::string& participant, uint64_t sequence);

    // For the `seconds` since the last call (the last interval may be shorter: rates are
    // scaled to its own length), one line per topic and source, in natural order, then one
    // per writer; each starts with `stamp`. Columns keep their width from call to call:
    // "Command    test1_Service             10.0 msg/s       40 B/s  mean 10.00 Hz  min …"
    // "Command    writer 'test_Services'   100.0 msg/s      400 B/s  missing 0 in 0 gaps  …"
    std::vector<std::string> interval_lines(const std::string& stamp, double seconds);

    // "total  Command    test1_Service  52 messages  208 bytes" per topic and source, then
    // "total  Command    writer 'test_Services'  520 messages  2080 bytes  0 missing in 0 gaps
    // 0 out of order  01.0f.…|0.0.1.3" per writer.
    std::vector<std::string> total_lines();

    // Beyond this many sources (or writers) in all, new ones are counted together, so that
    // names from the wire cannot make the table grow without end.
    static constexpr size_t kMaxRows = 1000;

private:
    struct Counts {
        uint64_t messages = 0;
        uint64_t bytes = 0;
        uint64_t interval_messages = 0;
        uint64_t interval_bytes = 0;
    };
    struct Source {
        Counts counts;
        std::vector<double> gaps_s;  // inter-arrival times, a ring of `window_`
        size_t next = 0;
        bool seen = false;
        Clock::time_point last{};
    };
    struct Writer {
        Counts counts;
        std::string topic;
        std::string participant;
        bool pooled = false;  // stands for every writer past kMaxRows
        uint64_t last_sequence = 0;
        uint64_t missing = 0;
        uint64_t gaps = 0;
        uint64_t out_of_order = 0;
    };
    struct NaturalKey {
        bool operator()(const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b) const;
    };
    std::vector<std::string> build_lines(const std::string& stamp, double seconds);  // with mutex_ held
    std::string pad(size_t column, const std::string& text, bool right = false);
    std::string writer_label(const Writer& w) const;

    const size_t window_;  // inter-arrival times kept: one fewer than the arrivals
    const bool count_gaps_;
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Source, NaturalKey> sources_;  // (topic, source)
    std::map<std::string, Writer> writers_;                                      // by GUID
    std::vector<size_t> widths_;  // per column, only ever growing
};

}  // namespace bus_monitor
