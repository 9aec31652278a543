#include "SubscriberWait.h"

#include <algorithm>

#include "Format.h"

namespace tools {

namespace {
// How often the matched counts and the stop are looked at: the writer matches a found reader
// moments after the discovery that announced it, and the count has no wake-up of its own here.
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

SubscriberWait::SubscriberWait(std::vector<std::string> topics, StopSignal& stop, WaitRule rule)
    : stop_(stop),
      rule_(std::move(rule)),
      topics_(std::move(topics)),
      began_(Clock::now()),
      last_found_(began_) {}

void SubscriberWait::on_peer(const PeerEvent& event) {
    using Kind = PeerEvent::Kind;
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.kind == Kind::ParticipantJoined || event.kind == Kind::WriterFound ||
        event.kind == Kind::ReaderFound) {
        last_found_ = Clock::now();
    }
    if (event.kind != Kind::ReaderFound && event.kind != Kind::ReaderLost) {
        return;
    }
    if (std::find(topics_.begin(), topics_.end(), event.topic) == topics_.end()) {
        return;
    }
    auto& readers = found_[event.topic];
    if (event.kind == Kind::ReaderLost) {
        readers.erase(event.guid);
    } else if (event.mismatch.empty()) {
        readers[event.guid] = event.participant;
        readers_[event.participant.empty() ? "(unnamed)" : "'" + printable(event.participant) + "'"].insert(
            event.topic);
    }
}

std::vector<std::string> SubscriberWait::missing_locked(const MatchedCount& matched) const {
    std::vector<std::string> out;
    for (const auto& topic : topics_) {
        const auto it = found_.find(topic);
        const size_t found = it == found_.end() ? 0 : it->second.size();
        const size_t count = matched(topic);
        const size_t wanted = std::max<size_t>(rule_.subscribers, 1);
        if (found == 0 && count == 0) {
            out.push_back(topic);
            continue;
        }
        if (count < wanted || found < wanted) {
            out.push_back(topic + " (" + std::to_string(std::min(count, found)) + " of " +
                          subscribers(wanted) + ")");
        }
        for (const auto& who : rule_.wait_for) {
            const bool there =
                it != found_.end() && std::any_of(it->second.begin(), it->second.end(),
                                                  [&](const auto& reader) { return reader.second == who; });
            if (!there) {
                out.push_back(topic + " (of '" + printable(who) + "')");
            }
        }
        // Every reader found is matched once the count reaches theirs.
        if (count < found) {
            out.push_back(topic + " (" + std::to_string(found - count) + " of " + subscribers(found) +
                          " found not yet matched)");
        }
    }
    return out;
}

SubscriberWait::Result SubscriberWait::wait(Clock::time_point deadline, const MatchedCount& matched) {
    for (;;) {
        if (stop_.stopped()) {
            return Result::Stopped;
        }
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (missing_locked(matched).empty() && now - began_ >= rule_.round &&
                now - last_found_ >= rule_.settle) {
                return Result::Ready;
            }
        }
        if (now >= deadline) {
            return Result::TimedOut;
        }
        if (stop_.wait_until(std::min(deadline, now + kPoll)) == StopSignal::Wake::Stop) {
            return Result::Stopped;
        }
    }
}

namespace {

SubscriberWait::MatchedCount matched_on(const SubscriberWait::Publishers& publishers) {
    return [&publishers](const std::string& topic) { return publishers.at(topic).matched_subscribers(); };
}

}  // namespace

SubscriberWait::Result SubscriberWait::wait(Clock::time_point deadline, const Publishers& publishers) {
    return wait(deadline, matched_on(publishers));
}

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
            out += (first ? "" : ", ") + printable(t);
            first = false;
        }
        out += ")";
    }
    return out;
}

std::vector<std::string> SubscriberWait::missing(const MatchedCount& matched) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return missing_locked(matched);
}

std::vector<std::string> SubscriberWait::missing(const Publishers& publishers) const {
    return missing(matched_on(publishers));
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "'" : ", '") + printable(i) + "'";
    }
    return out;
}

std::string subscribers(size_t n) {
    return std::to_string(n) + (n == 1 ? " subscriber" : " subscribers");
}

}  // namespace tools
