// bus-send's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SubscriberWait.h"

namespace bus_send {

struct Options {
    uint32_t domain = 0;
    std::string name = "bus-send";
    std::string topic = "Command";
    std::string source;
    std::string dest;
    std::string kind = "command";
    std::string note;
    std::string correlation_id;
    std::vector<uint8_t> payload;  // from --bytes, or the counting pattern of --size
    uint64_t count = 1;
    double rate = 10.0;  // messages per second when --count > 1
    double wait = 5.0;   // seconds to wait for subscribers before the first message
    tools::WaitRule rule;
    bool verbose = false;
    bool quiet = false;
};

// Returns -1 when the tool should run, otherwise the exit status (0 after --help or
// --version; non-zero, with the message on standard error, for a bad option or value).
int parse_options(int argc, char** argv, Options& options);

// The exit statuses of a run (besides CLI11's for a bad command line, and 128 + the signal
// for a run that SIGINT or SIGTERM ended).
constexpr int kDelivered = 0;       // every subscriber waited for acknowledged every message
constexpr int kFailed = 1;          // the bus client failed (one line on standard error)
constexpr int kNobody = 2;          // nobody was listening
constexpr int kUnacknowledged = 3;  // sent, but not all it waited for was there or acknowledged

// --size N: 00 01 02 … FF 00 01 …
std::vector<uint8_t> counting_payload(size_t size);

}  // namespace bus_send
