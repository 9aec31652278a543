// bus-monitor's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Received.h"

namespace bus_monitor {

enum class Mode { Messages, Json, Stats, Peers };

struct Options {
    uint32_t domain = 0;
    std::string name = "bus-monitor";
    std::vector<std::string> topics{"Command", "Telemetry"};
    std::string filter;               // DDS SQL on the message fields; empty: everything
    std::vector<std::string> params;  // %0, %1, … of the filter, quotes included
    size_t bytes = 16;                // payload bytes shown per message
    Mode mode = Mode::Messages;
    std::string record;  // SQLite file to record into; empty: none
    TimeStyle time = TimeStyle::Local;
    bool writer = false;    // message lines show the writing participant
    double interval = 1.0;  // seconds between statistics lines
    size_t window = 1000;   // arrivals the inter-arrival statistics look back on
    double duration = 0;    // seconds; 0: until interrupted
    uint64_t count = 0;     // messages to show, then exit; 0: no limit
    bool quiet = false;
    std::string command_line;  // as given, for the recording's metadata
};

// Returns -1 when the tool should run, otherwise the exit status (0 after --help or
// --version; non-zero, with the message on standard error, for a bad option or value).
int parse_options(int argc, char** argv, Options& options);

}  // namespace bus_monitor
