// The wait of every tool before its first message: the bus keeps no history for late
// joiners, so a message sent before a subscriber's reader has matched ours is gone for it.
//
// The rule, for each topic we are about to publish on:
//  - every reader found on the bus that can match ours (PeerEvent::mismatch empty), from
//    every participant discovered so far, has been matched by our writer: the writer's
//    matched count has reached the number of such readers found;
//  - at least one such reader is there, at least `subscribers` when that is given, and one of
//    each participant named in `wait_for`;
//  - a round of the peers' announcements has passed since the wait began (`round`): every
//    participant on this host repeats its announcement to every port of it each third of its
//    lease (1 s for the tools and the node), so by then each of them has been heard from, even
//    one that did not answer our own announcement at once, as happens on a busy machine
//    (docs/tools.md, the wait before the first message);
//  - discovery has been quiet for `settle`: no participant or endpoint found for that long, so
//    that the readers of a participant just discovered, announced a little later than the
//    participant itself, are not missed.
// The peer events say which readers there are; the writer's matched count says when it has
// met them. Nothing is read from the log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "StopSignal.h"
#include "VarnelBus.h"

namespace tools {

struct WaitRule {
    size_t subscribers = 0;             // at least this many matched on each topic; 0: one
    std::vector<std::string> wait_for;  // participants that must read every topic
    // One announcement period of a 3 s lease, and some room.
    std::chrono::milliseconds round{1200};
    // Quiet time of discovery: a participant's endpoints follow it within milliseconds on
    // one host; this leaves room for a busy machine.
    std::chrono::milliseconds settle{300};
};

class SubscriberWait {
public:
    using Clock = std::chrono::steady_clock;
    enum class Result { Ready, TimedOut, Stopped };
    // The writer's matched subscriber count on a topic (Publisher::matched_subscribers).
    using MatchedCount = std::function<size_t(const std::string& topic)>;

    SubscriberWait(std::vector<std::string> topics, StopSignal& stop, WaitRule rule = {});

    void on_peer(const varnel::PeerEvent& event);  // any thread

    // Until the rule holds, `deadline`, or a stop. Wakes at least every 20 ms to look at the
    // matched counts and the stop.
    Result wait(Clock::time_point deadline, const MatchedCount& matched);
    // The same with the matched counts of `publishers`, by topic.
    using Publishers = std::map<std::string, varnel::Publisher>;
    Result wait(Clock::time_point deadline, const Publishers& publishers);

    // "'AD_Hardware_Service' (Command, Telemetry)": who was found reading our topics.
    std::string readers() const;
    // What still keeps the rule from holding, one text per topic and condition: "Command",
    // "Command (of 'ledger')", "Command (1 of 2 subscribers)", "Command (a reader of 'x' not
    // yet matched)"; empty once only the settle time is left.
    std::vector<std::string> missing(const MatchedCount& matched) const;
    std::vector<std::string> missing(const Publishers& publishers) const;

private:
    using Key = std::pair<std::string, std::string>;  // topic, participant ("": anyone)
    std::vector<std::string> missing_locked(const MatchedCount& matched) const;

    StopSignal& stop_;
    WaitRule rule_;
    std::vector<std::string> topics_;
    mutable std::mutex mutex_;
    const Clock::time_point began_;
    Clock::time_point last_found_;  // of a participant or an endpoint: discovery's last news
    // Readers that can match ours, by topic: their GUID → participant name.
    std::map<std::string, std::map<std::string, std::string>> found_;
    std::map<std::string, std::set<std::string>> readers_;  // participant → topics
};

// "'Command', 'Telemetry'".
std::string quoted_list(const std::vector<std::string>& items);

// "1 subscriber", "2 subscribers".
std::string subscribers(size_t n);

}  // namespace tools
