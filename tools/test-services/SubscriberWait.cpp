#include "SubscriberWait.h"

namespace test_services {

SubscriberWait::SubscriberWait(std::vector<std::string> topics, tools::StopSignal& stop,
                               Clock::duration grace, std::vector<std::string> wait_for)
    : stop_(stop), grace_(grace), named_(!wait_for.empty()) {
    if (wait_for.empty()) {
        wait_for.emplace_back();
    }
    for (auto& t : topics) {
        for (auto& who : wait_for) {
            topics_[{t, who}];
        }
    }
}

void SubscriberWait::note_locked(const std::string& topic, const std::string& who, bool matched) {
    auto it = topics_.find({topic, named_ ? who : std::string()});
    if (it == topics_.end()) {
        return;
    }
    if (matched) {
        it->second.matched = true;
    } else if (!it->second.found) {
        it->second.found = true;
        it->second.found_at = Clock::now();
    }
}

void SubscriberWait::on_peer(const PeerEvent& event) {
    if (event.kind != PeerEvent::Kind::ReaderFound) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!topics_.count({event.topic, named_ ? event.participant : std::string()})) {
            return;
        }
        note_locked(event.topic, event.participant, false);
        readers_[event.participant.empty() ? "(unnamed)" : "'" + event.participant + "'"].insert(event.topic);
    }
    stop_.nudge();
}

void SubscriberWait::on_log(const std::string& text) {
    const std::string head = "Varnel: publisher on '";
    const std::string tail = "' matched a subscriber";
    if (text.compare(0, head.size(), head) != 0) {
        return;
    }
    const size_t end = text.find(tail, head.size());
    if (end == std::string::npos) {
        return;
    }
    // "… matched a subscriber of 'NAME'"; the name is absent when the peer gave none.
    const std::string of = " of '";
    std::string who;
    const size_t name_at = end + tail.size();
    if (text.size() > name_at + of.size() && text.compare(name_at, of.size(), of) == 0 &&
        text.back() == '\'') {
        who = text.substr(name_at + of.size(), text.size() - name_at - of.size() - 1);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        note_locked(text.substr(head.size(), end - head.size()), who, true);
    }
    stop_.nudge();
}

bool SubscriberWait::ready_locked(Clock::time_point now, Clock::time_point& next_check) const {
    bool ready = true;
    for (const auto& [key, s] : topics_) {
        if (s.matched) {
            continue;
        }
        if (s.found && s.found_at + grace_ <= now) {
            continue;
        }
        ready = false;
        if (s.found && s.found_at + grace_ < next_check) {
            next_check = s.found_at + grace_;
        }
    }
    return ready;
}

SubscriberWait::Result SubscriberWait::wait(Clock::time_point deadline) {
    for (;;) {
        Clock::time_point next = deadline;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready_locked(Clock::now(), next)) {
                return Result::Ready;
            }
        }
        if (stop_.stopped()) {
            return Result::Stopped;
        }
        if (Clock::now() >= deadline) {
            return Result::TimedOut;
        }
        if (stop_.wait_until(next) == tools::StopSignal::Wake::Stop) {
            return Result::Stopped;
        }
    }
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
            out += (first ? "" : ", ") + t;
            first = false;
        }
        out += ")";
    }
    return out;
}

std::vector<std::string> SubscriberWait::missing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    const auto now = Clock::now();
    for (const auto& [key, s] : topics_) {
        if (!s.matched && !(s.found && s.found_at + grace_ <= now)) {
            out.push_back(key.second.empty() ? key.first : key.first + " (of '" + key.second + "')");
        }
    }
    return out;
}

}  // namespace test_services
