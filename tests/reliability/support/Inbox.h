// What a bus client subscription delivered and what its log said, for tests to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Varnel.h"

namespace rel {

struct Received {
    std::string source, dest, kind, correlation_id, note;
    std::vector<uint8_t> payload;
};

class Inbox {
public:
    // keep_payloads = false keeps only the sizes, for floods and big messages.
    explicit Inbox(bool keep_payloads = true) : keep_payloads_(keep_payloads) {}

    MessageHandler handler() {
        return [this](std::string s, std::string d, std::string k, std::string c, std::string n,
                      std::vector<uint8_t>& p) {
            Received r{std::move(s), std::move(d), std::move(k), std::move(c), std::move(n), {}};
            if (keep_payloads_) {
                r.payload = p;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            sizes_.push_back(p.size());
            got_.push_back(std::move(r));
            changed_.notify_all();
        };
    }
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
    }
    // Waits until the latest delivery carries `correlation_id`.
    bool wait_for_last(const std::string& correlation_id, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(
            lock, timeout, [&] { return !got_.empty() && got_.back().correlation_id == correlation_id; });
    }
    std::vector<Received> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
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
    bool keep_payloads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> got_;
    std::vector<size_t> sizes_;
};

class LogLines {
public:
    LogHandler handler() {
        return [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(t);
            changed_.notify_all();
        };
    }
    size_t count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }
    bool wait_for(const std::string& text, size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            size_t c = 0;
            for (const auto& l : lines_) {
                c += l.find(text) != std::string::npos;
            }
            return c >= n;
        });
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
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace rel
