// The contract, the node and the bus, judged from one observation: pure, so that the tests
// reach every case without a bus.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Check.h"
#include "Observer.h"
#include "Options.h"

namespace bus_doctor {

struct Context {
    // Where a GUID prefix comes from, for people (Processes::host_of).
    std::function<std::string(const std::string& prefix)> host_of = [](const std::string&) { return ""; };
    // Other domains in which this host has DDS participants, for a service not seen.
    std::set<uint32_t> other_domains;
    uint32_t domain = 0;
};

std::vector<Check> contract_checks(const Contract& contract, const Observation& o, const Context& ctx);
std::vector<Check> node_checks(const Contract& contract, const Observation& o, const Context& ctx);
std::vector<Check> bus_checks(const Contract& contract, const Observation& o, const Context& ctx);

// The one-line fix for an endpoint's mismatch text (PeerEvent::mismatch).
std::string mismatch_fix(const std::string& mismatch);
// A short word for it: "reliability", "representation", "type", "qos".
std::string mismatch_problem(const std::string& mismatch);

}  // namespace bus_doctor
