// Waits until every topic we are about to publish on has a subscriber, so that the
// first messages do not go out before anyone listens (the bus keeps no history for
// late joiners).
//
// A reader's discovery comes from the peer events; our writer matches it a moment
// later, which the bus client logs ("publisher on 'T' matched a subscriber"). That
// log line is the ready signal; should it never come, a discovered reader counts as
// ready after a short grace. Given participant names, each of them must have a reader on
// every topic; without, any reader does.
#pragma once

#include <chrono>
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

    SubscriberWait(std::vector<std::string> topics, tools::StopSignal& stop,
                   Clock::duration grace = std::chrono::milliseconds(500),
                   std::vector<std::string> wait_for = {});

    void on_peer(const PeerEvent& event);  // Fast DDS's discovery thread
    void on_log(const std::string& text);  // the bus client's log thread

    Result wait(Clock::time_point deadline);

    // "'AD_Hardware_Service' (Command, Telemetry)": who was found reading our topics.
    std::string readers() const;
    // The topics that still have no subscriber ("Command (of 'ledger')" when one named is missing).
    std::vector<std::string> missing() const;

private:
    struct TopicState {
        bool matched = false;
        bool found = false;
        Clock::time_point found_at{};
    };
    using Key = std::pair<std::string, std::string>;  // topic, participant ("": anyone)
    bool ready_locked(Clock::time_point now, Clock::time_point& next_check) const;
    void note_locked(const std::string& topic, const std::string& who, bool matched);

    tools::StopSignal& stop_;
    Clock::duration grace_;
    mutable std::mutex mutex_;
    std::map<Key, TopicState> topics_;
    bool named_ = false;
    std::map<std::string, std::set<std::string>> readers_;  // participant → topics
};

}  // namespace test_services
