// test-services' command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SubscriberWait.h"

namespace test_services {

struct Options {
    uint32_t domain = 0;
    std::string name = "test_Services";  // the one participant that plays every service
    std::vector<int> services;           // numbers 1 … 10, in sending order
    std::string dest = "test_Service";
    double rate = 1.0;  // rounds per second; each round every service sends once
    size_t size = 4;
    std::vector<uint8_t> fixed_bytes;  // when set, every service sends these instead
    uint64_t count = 0;                // per service and for telemetry; 0: no limit
    double duration = 0;               // seconds; 0: no limit
    std::string telemetry_from;        // empty: no telemetry
    std::string telemetry_dest;
    double telemetry_rate = 1.0;
    size_t telemetry_size = 8;
    double wait = 5.0;     // seconds to wait for subscribers before sending
    tools::WaitRule rule;  // whom the wait waits for
    bool listen = false;   // also read both topics for what is sent to `dest`
    bool verbose = false;
    bool quiet = false;
};

// Returns -1 when the tool should run, otherwise the exit status (0 after --help;
// non-zero, with the message on standard error, for a bad option or value).
int parse_options(int argc, char** argv, Options& options);

}  // namespace test_services
