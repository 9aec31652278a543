// bus-doctor's command line, and the contract it checks the bus against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bus_doctor {

// What the node expects of the bus: services that send on `topic` to `dest`, and the node
// itself, reading `node_topics`.
struct Contract {
    std::vector<std::string> services;  // test1_Service … test10_Service
    std::string topic = "Command";
    std::string dest = "test_Service";
    std::string node = "AD_Hardware_Service";
    std::vector<std::string> node_topics{"Command", "Telemetry"};
};

Contract node_contract();

struct Options {
    uint32_t domain = 0;
    std::string name = "bus-doctor";
    double seconds = 3.0;
    Contract contract = node_contract();
    bool json = false;
    bool quiet = false;
    std::string keystore;  // --keystore, else VARNEL_SECURITY; "" for an open bus
};

// Returns -1 when the tool should run, otherwise the exit status (0 after --help or
// --version; non-zero, with the message on standard error, for a bad option or value).
int parse_options(int argc, char** argv, Options& options);

// "test1_Service,test3_Service" or "test1_Service test3_Service": the names, in order, once each.
// Throws std::invalid_argument for an empty list or an empty name.
std::vector<std::string> parse_names(const std::string& text);

}  // namespace bus_doctor
