// Reading a bus-monitor recording (an SQLite file, see bus-monitor's Recorder.h) back, in
// the order it was received, narrowed to some topics, sources and a span of time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VarnelBus.h"

struct sqlite3;

namespace bus_replay {

struct Row : varnel::Message {
    std::string topic;
    int64_t time_ns = 0;  // receive time, ns since the epoch
};

struct Selection {
    std::vector<std::string> topics;   // empty: all
    std::vector<std::string> sources;  // empty: all
    std::optional<int64_t> from_ns;    // receive times, inclusive
    std::optional<int64_t> to_ns;
};

struct Summary {
    uint64_t messages = 0;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    std::vector<std::string> topics;  // those the selection holds
};

class Recording {
public:
    // Opens `path` read-only; throws std::runtime_error when it is not a recording.
    explicit Recording(const std::string& path);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // The first receive time in the whole recording (0 when it is empty).
    int64_t start_ns() const;
    Summary summarize(const Selection& selection) const;
    // Calls `take` with each selected row in receive order until it returns false.
    void for_each(const Selection& selection, const std::function<bool(Row&&)>& take) const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

// A time for --between: seconds from the recording's first message ("2.5") or an ISO 8601
// UTC time ("2026-12-21T14:02:03.5Z"); returns ns since the epoch. Throws
// std::invalid_argument naming the text.
int64_t parse_time(const std::string& text, int64_t start_ns);

}  // namespace bus_replay
