// One console line per message the monitor sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bus_monitor {

struct Message {
    std::string topic;
    std::string source;
    std::string dest;
    std::string kind;
    std::string correlation_id;
    std::string note;
    const std::vector<uint8_t>& payload;
};

// "14:02:03.123  Command    test3_Service → test_Service  command  4 bytes  30 31 32 33".
// The topic is padded to `topic_width`; the payload shows at most `limit` bytes (none
// for 0); correlation id and note appear only when set. Names are made printable.
std::string format_message(std::chrono::system_clock::time_point when, const Message& m, size_t topic_width,
                           size_t limit);

}  // namespace bus_monitor
