// Lines for one file descriptor, written by a thread of their own, so that whoever hands
// a line over never waits for the reader at the other end (a paused pager, a terminal
// stopped with Ctrl-S). When the queue is full, lines are dropped and counted; once
// the output has caught up, `notice` hears "… 1,234 lines dropped: output too slow".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tools {

class LineQueue {
public:
    struct Limits {
        size_t lines = 100000;
        size_t bytes = 32 * 1024 * 1024;
    };
    using Notice = std::function<void(const std::string& text)>;

    LineQueue(int fd, Limits limits, Notice notice);
    ~LineQueue();  // finish(1 s) unless already finished
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Any thread; never blocks on the output. Returns false when the line was dropped.
    bool push(std::string line);

    // Writes what is queued for up to `grace`; what the output does not take by then is
    // dropped, and the notice says how many lines were dropped since the last one.
    void finish(std::chrono::milliseconds grace);

    uint64_t dropped() const { return dropped_total_.load(); }

private:
    void run();
    void write_all(const std::string& text);
    void notice_drops();

    const int fd_;
    const Limits limits_;
    const Notice notice_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    size_t bytes_ = 0;
    bool closing_ = false;              // no more lines; write out what is queued
    std::atomic<bool> abandon_{false};  // stop writing now
    bool idle_ = true;                  // the writer is not inside a write
    uint64_t dropped_ = 0;              // since the last notice
    std::atomic<uint64_t> dropped_total_{0};
    std::atomic<bool> done_{false};
    bool finished_ = false;
    std::thread thread_;
};

// "1,234,567".
std::string thousands(uint64_t n);

}  // namespace tools
