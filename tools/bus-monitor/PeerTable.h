// The participants on the bus and the topics each reads and writes, kept from the
// built-in discovery data.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Varnel.h"

namespace bus_monitor {

class PeerTable {
public:
    // Takes one discovery event; returns its console line, e.g.
    // "14:02:03.123  + 'test_Services' writes 'Command'".
    std::string apply(const PeerEvent& event, std::chrono::system_clock::time_point when);

    // "2 peers on the bus:" and then one line per participant:
    // "  'test_Services'  writes Command, Telemetry  reads -".
    std::vector<std::string> listing() const;

private:
    struct Peer {
        std::string name;
        std::set<std::string> writes;
        std::set<std::string> reads;
        std::map<std::string, std::pair<bool, std::string>> endpoints;  // guid → (writer, topic)
    };
    static std::string label(const Peer& peer, const std::string& prefix);

    mutable std::mutex mutex_;
    std::map<std::string, Peer> peers_;  // by GUID prefix: two peers may share a name
};

// The participant part of a GUID as the bus client prints it ("prefix|entity").
std::string guid_prefix(const std::string& guid);

}  // namespace bus_monitor
