/*
 * Splits the end of the process between two threads: the signal thread raises g_requested, which
 * the send loop polls, then waits on g_changed until that loop parks itself in hand_over. Teardown
 * therefore never runs beside a send.
 */
#include "Leave.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "StopSignal.h"

namespace leave {

namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_handed_over = false;

}  // namespace

void start(std::function<void()> teardown) {
    // The tools' stop signal: the same signals, blocked here before any other thread starts.
    auto stop = std::make_shared<tools::StopSignal>();
    std::thread([stop, teardown = std::move(teardown)] {
        while (stop->wait_until(std::chrono::steady_clock::time_point::max()) !=
               tools::StopSignal::Wake::Stop) {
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
        tools::end_by_signal(stop->signal_number());
    }).detach();
}

bool requested() {
    return g_requested.load(std::memory_order_relaxed);
}

void hand_over() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_handed_over = true;
    g_changed.notify_all();
    // Waiting releases g_mutex, which the signal thread needs before it can see g_handed_over. The
    // loop absorbs spurious wakeups, since this call must not return.
    for (;;) {
        g_changed.wait(lock);
    }
}

}  // namespace leave
