// Records what a subscription delivers, for tests to wait on and inspect.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Varnel.h"

// Gathers what a library's callbacks hand over, on whatever thread they run, so that a test can
// read it afterwards. Each handler is a lambda that captures its collector by raw pointer and
// appends under the mutex, so the collector must outlive whatever holds the handler. Readers take
// the same mutex and return copies, which later deliveries do not change.
struct Delivered {
    std::string source, dest, kind, correlation_id, note;
    std::vector<uint8_t> payload;
};

class Collector {
public:
    MessageHandler handler() {
        // The strings arrive by value and are moved, but the payload is an lvalue reference and is
        // copied, so the caller's buffer stays intact.
        return [this](std::string s, std::string d, std::string k, std::string c, std::string n,
                      std::vector<uint8_t>& p) {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back({std::move(s), std::move(d), std::move(k), std::move(c), std::move(n), p});
            changed_.notify_all();
        };
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count covers everything since construction, so a second wait must ask for the
        // running total; false means the timeout passed first.
        return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    std::vector<Delivered> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> got_;
};

// Collects log lines of one Varnel.
class LogLines {
public:
    LogHandler handler() {
        return [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(t);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count_containing(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The i >> 8 term keeps 256-byte blocks from being equal: with seed 0, index 0 gives 0 and
        // index 256 gives 7936 + 1, which is 1 modulo 256.
        v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
    }
    return v;
}
