// How a run of a tool or of test-main ends: SIGINT, SIGTERM or SIGHUP, a deadline, or a
// request from another thread. Signals are taken synchronously (signalfd), so the bus client
// is shut down in order on the main thread instead of inside a signal handler.
#pragma once

#include <atomic>
#include <chrono>

namespace tools {

class StopSignal {
public:
    enum class Wake { Stop, Deadline, Nudge };

    // Blocks the signals for this thread and every thread started after it:
    // construct it in main before the bus client starts its threads.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Any thread: ends the run.
    void request();
    // Any thread: wakes a waiting main thread to look at its state again.
    void nudge();

    // Sleeps until `deadline`, a stop, or a nudge, whichever comes first.
    Wake wait_until(std::chrono::steady_clock::time_point deadline);
    // The one stop check of every loop: whether a stop was requested or a signal came (it
    // looks for one each time, so a loop that never waits, behind its schedule, still stops).
    // Any thread; costs one non-blocking read.
    bool stopped() const;
    // The signal that ended the run, 0 if none did.
    int signal_number() const { return signal_.load(); }

private:
    // Reads a pending signal, if any: it then ends the run and wakes any waiter.
    void take_signal() const;

    int signal_fd_ = -1;
    int event_fd_ = -1;
    mutable std::atomic<bool> stopped_{false};
    mutable std::atomic<int> signal_{0};
};

// Ends the process by `sig` with its default action, as if it had never been caught, so
// that a shell sees the usual status; for main, once the bus client is gone.
[[noreturn]] void end_by_signal(int sig);

}  // namespace tools
