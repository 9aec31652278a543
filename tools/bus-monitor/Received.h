// One message as the monitor received it: the bus's fields, who wrote it, and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "BusMessage.h"

namespace bus_monitor {

struct Received : tools::BusMessage {
    std::chrono::system_clock::time_point wall{};  // receive time
    std::chrono::steady_clock::time_point mono{};
    std::string writer_guid;         // "prefix|entity"
    std::string writer_prefix;       // its participant's GUID prefix
    std::string writer_participant;  // "" while not yet known
    uint64_t sequence = 0;           // the writer's sequence number (from 1)
    int64_t source_timestamp_ns = 0;
};

enum class TimeStyle { Local, Iso, Epoch, Mono, None };

// The stamp that starts a line, with its two separating spaces ("" for None):
// "14:02:03.123  ", "2026-12-21T14:02:03.123456Z  ", "1766325723.123456  ", "8123.456789  ".
std::string stamp(TimeStyle style, std::chrono::system_clock::time_point wall,
                  std::chrono::steady_clock::time_point mono);

}  // namespace bus_monitor
