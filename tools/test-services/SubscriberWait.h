// Waits until every topic we are about to publish on has a subscriber that our writer has
// matched, so that the first messages do not go out before anyone listens (the bus keeps
// no history for late joiners).
//
// The peer events say which readers there are and whether they can match ours; the
// writer's matched count says when it has met them: a topic is ready once a reader that
// can match was found (from each named participant, when names are given) and the writer
// has matched at least as many readers as were found. Nothing is read from the log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "StopSignal.h"
#include "Varnel.h"

namespace test_services {

class SubscriberWait {
public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Ready, TimedOut, Stopped };
    // The writer's matched subscriber count on a topic (Varnel::matched_subscribers).
    using MatchedCount = std::function<size_t(const std::string& topic)>;

    SubscriberWait(std::vector<std::string> topics, tools::StopSignal& stop,
                   std::vector<std::string> wait_for = {});

    void on_peer(const PeerEvent& event);  // any thread

    Result wait(Clock::time_point deadline, const MatchedCount& matched);

    // "'AD_Hardware_Service' (Command, Telemetry)": who was found reading our topics.
    std::string readers() const;
    // The topics that still have no subscriber ("Command (of 'ledger')" when one named is missing).
    std::vector<std::string> missing(const MatchedCount& matched) const;

private:
    using Key = std::pair<std::string, std::string>;  // topic, participant ("": anyone)
    bool ready_locked(const Key& key, const MatchedCount& matched) const;

    tools::StopSignal& stop_;
    mutable std::mutex mutex_;
    std::vector<Key> wanted_;
    bool named_ = false;
    // Readers that can match ours, by topic: their GUID → participant name.
    std::map<std::string, std::map<std::string, std::string>> found_;
    std::map<std::string, std::set<std::string>> readers_;  // participant → topics
};

}  // namespace test_services
