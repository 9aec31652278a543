#include "Leave.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace leave {

namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_handed_over = false;

sigset_t leave_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void end_by(int sig) {
    std::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // only if the default action did not end the process
}

}  // namespace

void start(std::function<void()> teardown) {
    const sigset_t set = leave_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, teardown = std::move(teardown)] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        g_requested = true;
        bool stopped = false;
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            stopped = g_changed.wait_for(lock, std::chrono::seconds(2), [] { return g_handed_over; });
        }
        if (stopped && teardown) {
            teardown();
        }
        end_by(sig);
    }).detach();
}

bool requested() {
    return g_requested.load(std::memory_order_relaxed);
}

void hand_over() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_handed_over = true;
    g_changed.notify_all();
    for (;;) {
        g_changed.wait(lock);
    }
}

}  // namespace leave
