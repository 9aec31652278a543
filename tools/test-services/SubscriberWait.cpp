/*
 * Waits until each wanted topic has readers and the writer has matched them. on_peer records
 * readers found and lost under mutex_ and nudges the StopSignal; wait sleeps on that same object
 * and tests all wanted pairs again after each wake-up. Readers come from peer events but match
 * counts from the caller's callback, so a topic is ready only when the two agree.
 */
#include "SubscriberWait.h"

#include <algorithm>

namespace test_services {

namespace {
// How often a found reader's match is looked for: the writer matches it moments after the
// discovery that announced it, and the count has no wake-up of its own here.
constexpr auto kMatchPoll = std::chrono::milliseconds(10);
}  // namespace

SubscriberWait::SubscriberWait(std::vector<std::string> topics, tools::StopSignal& stop,
                               std::vector<std::string> wait_for)
    : stop_(stop), named_(!wait_for.empty()) {
    // An empty name stands for anyone, so each topic still gets one pair; named_ was set before
    // this entry was added. Two topics and two names make four pairs.
    if (wait_for.empty()) {
        wait_for.emplace_back();
    }
    for (auto& t : topics) {
        for (auto& who : wait_for) {
            wanted_.emplace_back(t, who);
        }
    }
}

void SubscriberWait::on_peer(const PeerEvent& event) {
    const bool found = event.kind == PeerEvent::Kind::ReaderFound;
    if (!found && event.kind != PeerEvent::Kind::ReaderLost) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool ours =
            std::any_of(wanted_.begin(), wanted_.end(), [&](const Key& k) { return k.first == event.topic; });
        if (!ours) {
            return;
        }
        auto& readers = found_[event.topic];
        if (!found) {
            readers.erase(event.guid);
        } else if (event.mismatch.empty()) {
            // A reader with a mismatch is not stored, since ready_locked would then expect the
            // match count to include it.
            readers[event.guid] = event.participant;
            readers_[event.participant.empty() ? "(unnamed)" : "'" + event.participant + "'"].insert(
                event.topic);
        }
    }
    // Sent after the lock is released, so the woken thread does not run straight into a held
    // mutex_.
    stop_.nudge();
}

// The caller holds mutex_, and matched runs under it, so that callback must not call back into
// this object.
bool SubscriberWait::ready_locked(const Key& key, const MatchedCount& matched) const {
    const auto it = found_.find(key.first);
    if (it == found_.end() || it->second.empty()) {
        return false;
    }
    if (named_) {
        const bool there = std::any_of(it->second.begin(), it->second.end(),
                                       [&](const auto& reader) { return reader.second == key.second; });
        if (!there) {
            return false;
        }
    }
    // Every reader found is matched once the count reaches theirs.
    return matched(key.first) >= it->second.size();
}

// Readiness is tested before stop and deadline, so subscribers already present give Ready even
// when the deadline has passed.
SubscriberWait::Result SubscriberWait::wait(Clock::time_point deadline, const MatchedCount& matched) {
    for (;;) {
        bool ready = true;
        bool awaiting_match = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The loop does not stop at the first pair that is not ready, because awaiting_match
            // depends on the others as well.
            for (const auto& key : wanted_) {
                if (!ready_locked(key, matched)) {
                    ready = false;
                    const auto it = found_.find(key.first);
                    awaiting_match = awaiting_match || (it != found_.end() && !it->second.empty());
                }
            }
        }
        if (ready) {
            return Result::Ready;
        }
        if (stop_.stopped()) {
            return Result::Stopped;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Result::TimedOut;
        }
        // With a reader known but not ready, the next look comes after 10 ms at most; otherwise a
        // nudge or the deadline ends the sleep.
        const auto next = awaiting_match ? std::min(deadline, now + kMatchPoll) : deadline;
        // After a nudge or the deadline the loop tests once more before it can report TimedOut.
        if (stop_.wait_until(next) == tools::StopSignal::Wake::Stop) {
            return Result::Stopped;
        }
    }
}

// A participant named node that reads both topics appears as "'node' (Command, Telemetry)".
std::string SubscriberWait::readers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& [who, topics] : readers_) {
        if (!out.empty()) {
            out += ", ";
        }
        out += who + " (";
        bool first = true;
        for (const auto& t : topics) {
            out += (first ? "" : ", ") + t;
            first = false;
        }
        out += ")";
    }
    return out;
}

std::vector<std::string> SubscriberWait::missing(const MatchedCount& matched) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Uses the same test as wait, so a topic whose readers are found but not yet matched is listed
    // too.
    for (const auto& key : wanted_) {
        if (!ready_locked(key, matched)) {
            out.push_back(key.second.empty() ? key.first : key.first + " (of '" + key.second + "')");
        }
    }
    return out;
}

}  // namespace test_services
