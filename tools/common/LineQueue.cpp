#include "LineQueue.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <climits>

#include <pthread.h>
#include <unistd.h>

namespace tools {

namespace {

// Interrupts a write that the reader at the other end never lets finish. SIGURG is
// ignored by default, so a stray one harms nothing.
constexpr int kInterrupt = SIGURG;

void on_interrupt(int) {}

void install_interrupt() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the write returns with EINTR
        sigaction(kInterrupt, &action, nullptr);
    });
}

}  // namespace

std::string thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

LineQueue::LineQueue(int fd, Limits limits, Notice notice)
    : fd_(fd), limits_(limits), notice_(std::move(notice)) {
    install_interrupt();
    thread_ = std::thread([this] { run(); });
}

LineQueue::~LineQueue() {
    finish(std::chrono::seconds(1));
}

bool LineQueue::push(std::string line) {
    line += '\n';
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || lines_.size() >= limits_.lines || bytes_ + line.size() > limits_.bytes) {
            ++dropped_;
            ++dropped_total_;
            return false;
        }
        bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    changed_.notify_one();
    return true;
}

void LineQueue::write_all(const std::string& text) {
    size_t done = 0;
    while (done < text.size() && !abandon_) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The reader is gone (EPIPE) or the output is broken: nothing more can be
            // shown, and the rest is dropped like lines that find the queue full.
            abandon_ = true;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void LineQueue::notice_drops() {
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        n = dropped_;
        dropped_ = 0;
    }
    if (n > 0 && notice_) {
        notice_("… " + thousands(n) + (n == 1 ? " line" : " lines") + " dropped: output too slow");
    }
}

void LineQueue::run() {
    std::string batch;
    for (;;) {
        std::deque<std::string> taken;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            idle_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !lines_.empty() || closing_ || abandon_; });
            if (abandon_ || (closing_ && lines_.empty())) {
                const uint64_t left = lines_.size();
                lines_.clear();
                bytes_ = 0;
                dropped_ += left;
                dropped_total_ += left;
                break;
            }
            taken.swap(lines_);
            bytes_ = 0;
            idle_ = false;
        }
        // Several lines per write, so that a burst costs few system calls, but at most
        // PIPE_BUF bytes of them: such a write to a pipe is atomic, so even a write cut off
        // at the end (a reader that never reads) leaves no half line behind.
        size_t written = 0;
        for (size_t i = 0; i < taken.size() && !abandon_;) {
            batch.clear();
            size_t n = 0;
            while (i + n < taken.size() && (n == 0 || batch.size() + taken[i + n].size() <= PIPE_BUF)) {
                batch += taken[i + n];
                ++n;
            }
            write_all(batch);
            if (!abandon_) {
                written += n;
            }
            i += n;
        }
        if (written < taken.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped_ += taken.size() - written;
            dropped_total_ += taken.size() - written;
            continue;
        }
        bool caught_up = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            caught_up = lines_.empty();
        }
        if (caught_up) {
            notice_drops();
        }
    }
    done_ = true;
}

void LineQueue::finish(std::chrono::milliseconds grace) {
    if (finished_) {
        return;
    }
    finished_ = true;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, grace, [this] { return lines_.empty() && idle_; });
        abandon_ = true;
        changed_.notify_all();
    }
    // A write stuck on a reader that takes nothing is interrupted until the thread is out.
    while (!done_) {
        pthread_kill(thread_.native_handle(), kInterrupt);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread_.join();
    notice_drops();
}

}  // namespace tools
