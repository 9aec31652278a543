#include "StopSignal.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tools {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("cannot set up signal handling: " + what + ": " + std::strerror(errno));
}

}  // namespace

StopSignal::StopSignal() {
    const sigset_t set = stop_signals();
    if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        errno = rc;
        fail("pthread_sigmask");
    }
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
        fail("signalfd");
    }
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) {
        ::close(signal_fd_);
        fail("eventfd");
    }
}

StopSignal::~StopSignal() {
    ::close(event_fd_);
    ::close(signal_fd_);
}

void StopSignal::request() {
    stopped_ = true;
    nudge();
}

void StopSignal::nudge() {
    const uint64_t one = 1;
    // A full counter already wakes the waiter, so a failed write changes nothing.
    (void)!::write(event_fd_, &one, sizeof one);
}

void StopSignal::take_signal() const {
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signal_ = static_cast<int>(info.ssi_signo);
        stopped_ = true;
        // A thread asleep in wait_until may not see the signal, now that it is read: wake it.
        const uint64_t one = 1;
        (void)!::write(event_fd_, &one, sizeof one);
    }
}

bool StopSignal::stopped() const {
    if (!stopped_) {
        take_signal();
    }
    return stopped_;
}

StopSignal::Wake StopSignal::wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (stopped_) {
            return Wake::Stop;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return Wake::Deadline;
        }
        // Round up so that the wait never ends a little before the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1);
        const int timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) {
            fail("poll");
        }
        if (n <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            take_signal();
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(event_fd_, &count, sizeof count);
            if (!stopped_) {
                return Wake::Nudge;
            }
        }
    }
}

void end_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // only if the default action did not end the process
}

}  // namespace tools
