// The fields of one message as it travels on the bus, with its topic: what bus-monitor
// receives and records and what bus-replay reads back and sends again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct BusMessage {
    std::string topic;
    std::string source;
    std::string dest;
    std::string kind;
    std::string correlation_id;
    std::string note;
    std::vector<uint8_t> payload;
};

}  // namespace tools
