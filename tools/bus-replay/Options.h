// bus-replay's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SubscriberWait.h"

namespace bus_replay {

struct Options {
    std::string file;
    uint32_t domain = 0;
    std::string name = "bus-replay";
    double speed = 1.0;  // 0: as fast as the bus takes it
    std::vector<std::string> topics;
    std::vector<std::string> sources;
    std::vector<std::string> between;  // two times, see parse_time
    bool loop = false;
    double wait = 5.0;     // seconds to wait for subscribers before the first message
    tools::WaitRule rule;  // whom the wait waits for
    bool verbose = false;
    bool quiet = false;
};

// Returns -1 when the tool should run, otherwise the exit status (0 after --help or
// --version; non-zero, with the message on standard error, for a bad option or value).
int parse_options(int argc, char** argv, Options& options);

}  // namespace bus_replay
