// Records what a subscription delivers, and what a bus client logs, for tests to wait on
// and inspect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Lines.h"
#include "Varnel.h"

namespace testsupport {

struct Delivered {
    std::string source, dest, kind, correlation_id, note;
    std::vector<uint8_t> payload;  // empty when the collector keeps sizes only
};

// The handlers below share their state with the recorder rather than point at it: a bus
// client may still deliver (a second sentinel, a late event) after a test's recorder has
// gone out of scope, while the client itself lives on in the fixture.
class Collector {
public:
    // keep_payloads = false keeps only the sizes, for floods and big messages.
    explicit Collector(bool keep_payloads = true) : state_(std::make_shared<State>(keep_payloads)) {}
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    MessageHandler handler() {
        return [st = state_](std::string s, std::string d, std::string k, std::string c, std::string n,
                             std::vector<uint8_t>& p) {
            Delivered r{std::move(s), std::move(d), std::move(k), std::move(c), std::move(n), {}};
            if (st->keep_payloads_) {
                r.payload = p;
            }
            std::lock_guard<std::mutex> lock(st->mutex_);
            st->sizes_.push_back(p.size());
            st->got_.push_back(std::move(r));
            st->changed_.notify_all();
        };
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    // Waits until some delivery carries `correlation_id`: a sentinel sent after everything
    // else, so that once it is in, whatever was going to arrive before it has.
    bool wait_for_id(const std::string& correlation_id,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t checked = 0;
        return changed_.wait_for(lock, timeout, [&] {
            for (; checked < got_.size(); ++checked) {
                if (got_[checked].correlation_id == correlation_id) {
                    return true;
                }
            }
            return false;
        });
    }
    // Waits until the latest delivery carries `correlation_id`.
    bool wait_for_last(const std::string& correlation_id, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, timeout, [&] { return !got_.empty() && got_.back().correlation_id == correlation_id; });
    }
    std::vector<Delivered> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    // What arrived before the first delivery carrying `correlation_id` (a sentinel).
    std::vector<Delivered> got_before(const std::string& correlation_id) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Delivered> before;
        for (const auto& d : got_) {
            if (d.correlation_id == correlation_id) {
                break;
            }
            before.push_back(d);
        }
        return before;
    }
    std::vector<size_t> sizes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }

private:
    struct State {
        explicit State(bool keep) : keep_payloads_(keep) {}
        const bool keep_payloads_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<Delivered> got_;
        std::vector<size_t> sizes_;
    };
    std::shared_ptr<State> state_;
    // The members below name the shared state the way the methods use it.
    std::mutex& mutex_ = state_->mutex_;
    std::condition_variable& changed_ = state_->changed_;
    std::vector<Delivered>& got_ = state_->got_;
    std::vector<size_t>& sizes_ = state_->sizes_;
};

// Collects the log lines of one bus client, for tests whose subject is what it logs.
class LogLines {
public:
    LogLines() = default;
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    LogHandler handler() {
        return [st = state_](const std::string& t) {
            std::lock_guard<std::mutex> lock(st->mutex_);
            st->lines_.push_back(t);
            st->changed_.notify_all();
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain `text`.
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(text);
    }
    bool wait_for(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(text) >= n; });
    }
    // Events of a kind the bus client holds back in floods: the lines that contain `text`, plus
    // N for each "Varnel: N more <what> in the last second".
    size_t count_with_held(const std::string& text, const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_with_held_locked(text, what);
    }
    bool wait_for_with_held(const std::string& text, const std::string& what, size_t n,
                            std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_with_held_locked(text, what) >= n; });
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& l : lines_) {
            s += l + "\n";
        }
        return s;
    }

private:
    size_t count_with_held_locked(const std::string& text, const std::string& what) const {
        const std::string more = " more " + what + " in the last second";
        size_t n = 0;
        for (const auto& l : lines_) {
            if (l.rfind("Varnel: ", 0) == 0 && l.size() > more.size() &&
                l.compare(l.size() - more.size(), more.size(), more) == 0) {
                n += std::stoul(l.substr(8));
            } else if (l.find(text) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    size_t count_locked(const std::string& text) const { return count_lines(lines_, text); }

    struct State {
        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<std::string> lines_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex& mutex_ = state_->mutex_;
    std::condition_variable& changed_ = state_->changed_;
    std::vector<std::string>& lines_ = state_->lines_;
};

// Keeps every PeerEvent a Varnel hands to its PeerHandler.
class PeerLog {
public:
    PeerLog() = default;
    PeerLog(const PeerLog&) = delete;
    PeerLog& operator=(const PeerLog&) = delete;

    PeerHandler handler() {
        return [st = state_](const PeerEvent& e) {
            std::lock_guard<std::mutex> lock(st->mutex_);
            st->events_.push_back(e);
            st->changed_.notify_all();
        };
    }
    std::vector<PeerEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(PeerEvent::Kind kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_locked(kind);
    }
    bool wait_for(PeerEvent::Kind kind, size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(kind) >= n; });
    }
    // The first event of `kind` that satisfies `match`, waiting for it.
    bool find(PeerEvent::Kind kind, const std::function<bool(const PeerEvent&)>& match, PeerEvent& out,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e.kind == kind && match(e)) {
                    out = e;
                    return true;
                }
            }
            return false;
        });
    }

private:
    size_t count_locked(PeerEvent::Kind kind) const {
        size_t n = 0;
        for (const auto& e : events_) {
            n += e.kind == kind;
        }
        return n;
    }

    struct State {
        std::mutex mutex_;
        std::condition_variable changed_;
        std::vector<PeerEvent> events_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::mutex& mutex_ = state_->mutex_;
    std::condition_variable& changed_ = state_->changed_;
    std::vector<PeerEvent>& events_ = state_->events_;
};

}  // namespace testsupport
