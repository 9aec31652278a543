#include "events/HandlerThread.h"

#include <algorithm>
#include <exception>

namespace varnel {

HandlerThread::HandlerThread(LogHandler log, size_t limit) : log_(std::move(log)), limit_(limit) {
    thread_ = std::thread([this] { run(); });
}

HandlerThread::~HandlerThread() {
    stop();
}

uint64_t HandlerThread::push(Item item, bool bounded) {
    if (bounded && queue_.size() >= limit_) {
        ++(item.kind == Item::Kind::Log ? dropped_logs_ : dropped_peers_);
        return 0;
    }
    // The count goes where the dropped events would have been, so the lines stay in order.
    if (dropped_logs_ + dropped_peers_ > 0 && log_) {
        queue_.push_back({Item::Kind::Log, drop_note()});
        ++queued_;
    }
    queue_.push_back(std::move(item));
    return ++queued_;
}

std::string HandlerThread::drop_note() {
    std::string text = "Varnel: the log and peer handlers did not keep up: ";
    if (dropped_logs_ > 0) {
        text += std::to_string(dropped_logs_) + " log line" + (dropped_logs_ == 1 ? "" : "s") + " dropped";
    }
    if (dropped_peers_ > 0) {
        text += std::string(dropped_logs_ > 0 ? ", " : "") + std::to_string(dropped_peers_) + " peer event" +
                (dropped_peers_ == 1 ? "" : "s") + " dropped";
    }
    dropped_logs_ = dropped_peers_ = 0;
    return text;
}

namespace {

constexpr auto kFloodWindow = std::chrono::seconds(1);
// Kinds are few (a handful per topic); past this many, the quiet ones are forgotten.
constexpr size_t kMaxWindows = 1024;

}  // namespace

bool HandlerThread::take_from_total(std::chrono::steady_clock::time_point now) {
    if (total_at_ == std::chrono::steady_clock::time_point{}) {
        total_at_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - total_at_).count();
    total_ = std::min<double>(kTotalBurst, total_ + seconds * kTotalPerSecond);
    total_at_ = now;
    if (total_ < 1.0) {
        return false;
    }
    total_ -= 1.0;
    return true;
}

void HandlerThread::log(std::string text, const Flood& flood) {
    if (!log_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!flood.key.empty()) {
            const auto now = std::chrono::steady_clock::now();
            auto it = windows_.find(flood.key);
            if (it == windows_.end() || now >= it->second.end) {
                close_windows(now);  // a count it queues stands for the kind's next line
                if (windows_.size() >= kMaxWindows) {
                    windows_.clear();  // all closed by now: nothing is held in them
                }
                it = windows_.try_emplace(flood.key, Window{now + kFloodWindow, 0, 0, flood.what}).first;
            }
            // Within the kind's burst and the budget of all kinds together; else only counted.
            Window& w = it->second;
            if (w.used >= std::max(1u, flood.burst) || !take_from_total(now)) {
                if (w.held++ == 0) {
                    wake_.notify_one();  // the thread now has a window to close
                }
                return;
            }
            ++w.used;
        }
        if (push({Item::Kind::Log, std::move(text)}, true) != 0) {
            wake_.notify_one();
        }
    }
}

void HandlerThread::close_windows(std::chrono::steady_clock::time_point now) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        auto& w = it->second;
        if (now < w.end) {
            ++it;
        } else if (w.held == 0) {
            it = windows_.erase(it);
        } else {
            // The count stands for the kind's line in the next second: a steady flood gives one a second.
            queue_.push_back({Item::Kind::Log, "Varnel: " + std::to_string(w.held) + " more " + w.what +
                                                   " in the last second"});
            ++queued_;
            w.held = 0;
            w.used = 1;
            w.end = now == std::chrono::steady_clock::time_point::max() ? now : now + kFloodWindow;
            ++it;
        }
    }
}

void HandlerThread::log_and_wait(std::string text) {
    if (!log_) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = push({Item::Kind::Log, std::move(text)}, false);
    wake_.notify_one();
    if (on_this_thread() || stopping_) {
        return;
    }
    delivered_cv_.wait(lock, [&] { return delivered_ >= ticket || stopping_; });
}

void HandlerThread::peer_event(const PeerEvent& event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (watched_ && !peers_stopped_ && push({Item::Kind::Peer, {}, event}, true) != 0) {
            wake_.notify_one();
        }
    }
}

void HandlerThread::watch(PeerHandler handler, std::vector<PeerEvent> replay) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (peers_stopped_) {
            return;
        }
        watched_ = true;
        push({Item::Kind::Watch, {}, {}, std::move(handler), std::move(replay)}, false);
        wake_.notify_one();
    }
}

void HandlerThread::stop_peers() {
    std::unique_lock<std::mutex> lock(mutex_);
    peers_stopped_ = true;
    if (!on_this_thread()) {
        delivered_cv_.wait(lock, [&] { return !in_peer_call_; });
    }
}

void HandlerThread::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

// A LogHandler that throws has nowhere to hear about it; it must not end the thread.
void HandlerThread::call_log(const std::string& text) {
    try {
        log_(text);
    } catch (...) {
    }
}

void HandlerThread::call_peer(PeerHandler& handler, const PeerEvent& event) {
    try {
        handler(event);
    } catch (const std::exception& e) {
        if (log_) {
            call_log(std::string("Varnel: the PeerHandler threw: ") + e.what());
        }
    } catch (...) {
        if (log_) {
            call_log("Varnel: the PeerHandler threw a non-standard exception");
        }
    }
}

void HandlerThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Sleeps until there is something to deliver, or a flood window with a count ends.
        auto ready = [&] { return !queue_.empty() || stopping_ || dropped_logs_ + dropped_peers_ > 0; };
        std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
        for (const auto& [key, w] : windows_) {
            if (w.held > 0 && w.end < next) {
                next = w.end;
            }
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            wake_.wait(lock, [&] {
                return ready() || std::any_of(windows_.begin(), windows_.end(),
                                              [](const auto& w) { return w.second.held > 0; });
            });
        } else {
            wake_.wait_until(lock, next, ready);
        }
        close_windows(stopping_ ? std::chrono::steady_clock::time_point::max()
                                : std::chrono::steady_clock::now());
        if (queue_.empty()) {
            // Caught up after dropping: say how many went.
            if (dropped_logs_ + dropped_peers_ > 0) {
                std::string note = drop_note();
                if (log_) {
                    queue_.push_back({Item::Kind::Log, std::move(note)});
                    ++queued_;
                }
                continue;
            }
            if (stopping_) {
                return;  // everything is delivered
            }
            continue;
        }
        Item item = std::move(queue_.front());
        queue_.pop_front();
        const bool peer_call = item.kind != Item::Kind::Log;
        if (!(peer_call && peers_stopped_)) {
            in_peer_call_ = peer_call;
            lock.unlock();
            switch (item.kind) {
                case Item::Kind::Log:
                    call_log(item.text);
                    break;
                case Item::Kind::Peer:
                    for (auto& w : watchers_) {
                        call_peer(w, item.event);
                    }
                    break;
                case Item::Kind::Watch:
                    for (const auto& e : item.replay) {
                        call_peer(item.handler, e);
                    }
                    watchers_.push_back(std::move(item.handler));
                    break;
            }
            lock.lock();
            in_peer_call_ = false;
        }
        ++delivered_;
        delivered_cv_.notify_all();
    }
}

}  // namespace varnel
