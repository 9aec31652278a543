/*
 * Writes whole lines to standard output and standard error, either directly under one mutex or
 * through a LineQueue for each stream. Two atomic pointers choose the path: QueuedConsole sets
 * them once its queues exist and clears them as it shuts down.
 */
#include "Console.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace tools {

namespace {

// Built on first use, so a line printed during static initialisation still finds a working mutex.
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

// Null means direct writing. The pointers own nothing; the queues belong to QueuedConsole.
std::atomic<LineQueue*> queued_out{nullptr};
std::atomic<LineQueue*> queued_err{nullptr};

void write_line(int fd, const std::string& line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer += line;
    buffer += '\n';
    // Held across the whole loop: after a partial write, the rest must follow before another
    // thread's line.
    std::lock_guard<std::mutex> lock(console_mutex());
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void out_line(const std::string& line) {
    if (LineQueue* q = queued_out.load()) {
        q->push(line);
    } else {
        write_line(STDOUT_FILENO, line);
    }
}

void err_line(const std::string& line) {
    if (LineQueue* q = queued_err.load()) {
        q->push(line);
    } else {
        write_line(STDERR_FILENO, line);
    }
}

QueuedConsole::QueuedConsole(std::chrono::milliseconds grace, LineQueue::Limits limits) : grace_(grace) {
    // Standard error's own drops are said on standard error too, once it catches up.
    err_ = std::make_unique<LineQueue>(STDERR_FILENO, limits,
                                       [this](const std::string& text) { err_->push(text); });
    out_ =
        std::make_unique<LineQueue>(STDOUT_FILENO, limits, [](const std::string& text) { err_line(text); });
    queued_err = err_.get();
    queued_out = out_.get();
}

QueuedConsole::~QueuedConsole() {
    // Output finishes first because its notice about dropped lines goes through err_line and needs
    // the error queue still open. Each queue gets the full grace, so shutdown can take about twice
    // that.
    out_->finish(grace_);
    queued_out = nullptr;
    err_->finish(grace_);
    queued_err = nullptr;
}

uint64_t QueuedConsole::dropped() const {
    return out_->dropped();
}

}  // namespace tools
