// The participants on the bus and their endpoints, kept from the built-in discovery data:
// which topics each reads and writes, with what QoS and data representation, and whether
// an endpoint can work with this bus at all.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "VarnelBus.h"

namespace bus_monitor {

class PeerTable {
public:
    // Takes one discovery event; returns its console line after `stamp`, e.g.
    // "14:02:03.123  + 'test_Services' writes 'Command' (varnel::Message; reliable, volatile, XCDR1)".
    // An endpoint that cannot match this bus gets "  ✗ <why not>".
    std::string apply(const varnel::PeerEvent& event, const std::string& stamp);

    // "2 peers on the bus:" and then one line per participant, its GUID prefix beside its
    // name, so that two of one name stay apart, in columns:
    // "  'AD_Hardware_Service' 01.0f.…  writes Command, Telemetry  reads Command, Telemetry"
    // "  'test_Services'       01.0f.…  writes Command, Telemetry  reads -".
    std::vector<std::string> listing() const;

private:
    struct Endpoint {
        bool writer = false;
        std::string topic;
        std::string mismatch;
    };
    struct Peer {
        std::string name;
        std::map<std::string, Endpoint> endpoints;  // by endpoint GUID
    };
    std::string label(const std::string& prefix) const;  // with mutex_ held

    mutable std::mutex mutex_;
    std::map<std::string, Peer> peers_;  // by GUID prefix: two peers may share a name
};

}  // namespace bus_monitor
