// What bus-doctor learns on the bus in its few seconds: the participants and their endpoints
// from discovery, and, from unfiltered subscriptions on the contract's topics (and on topic
// names that differ from them only in case or white space), who sends what to whom.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Options.h"
#include "StopSignal.h"

namespace bus_doctor {

struct Endpoint {
    bool writer = false;
    std::string guid;
    std::string prefix;
    std::string topic;
    std::string type_name;
    std::string reliability;
    std::string durability;
    std::string representation;
    std::string mismatch;  // "" when it can work with the bus's endpoints of its topic
};

struct Participant {
    std::string prefix;
    std::string name;  // "" when it announces none
};

// Messages of one writer with one source and destination on one topic.
struct Flow {
    std::string topic;
    std::string source;
    std::string dest;
    std::string writer_guid;
    std::string writer_prefix;
    std::string writer_participant;
    uint64_t count = 0;
    uint64_t largest = 0;  // bytes of its largest message, text fields included
};

struct Observation {
    std::map<std::string, Participant> participants;  // by GUID prefix, as they are at the end
    std::map<std::string, Endpoint> endpoints;        // by endpoint GUID
    std::vector<Flow> flows;
    uint64_t flows_not_kept = 0;                  // past the limit on distinct flows
    std::set<std::string> subscribed;             // topics bus-doctor read
    std::map<std::string, uint64_t> undecodable;  // samples per topic that did not decode
    uint64_t largest_sample = 0;
    std::string join_error;  // why bus-doctor could not join; "" when it did
    double seconds = 0;      // how long it watched
};

// Joins the bus as `options.name`, watches for `options.seconds` (or until a stop), leaves.
// A participant the bus refuses (a secured bus without an identity for us) is no exception:
// the observation says why in join_error.
Observation observe(const Options& options, tools::StopSignal& stop);

}  // namespace bus_doctor
