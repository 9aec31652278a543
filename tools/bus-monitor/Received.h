// One message as the monitor received it: the message, its topic, who wrote it (the bus's
// MessageInfo), and when.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "VarnelBus.h"

namespace bus_monitor {

struct Received : varnel::Message {
    std::string topic;
    varnel::MessageInfo info;
    std::chrono::system_clock::time_point wall{};  // receive time
    std::chrono::steady_clock::time_point mono{};
};

enum class TimeStyle { Local, Iso, Epoch, Mono, None };

// The stamp that starts a line, with its two separating spaces ("" for None):
// "14:02:03.123  ", "2026-12-21T14:02:03.123456Z  ", "1766325723.123456  ", "8123.456789  ".
std::string stamp(TimeStyle style, std::chrono::system_clock::time_point wall,
                  std::chrono::steady_clock::time_point mono);

}  // namespace bus_monitor
