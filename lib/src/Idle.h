// How a subscription's thread waits for its next sample. Fast DDS's listener only marks that
// samples wait (the handler must not run there: Subscription.h), and waking a parked thread
// across CPUs costs 20-40 µs here, more than the rest of the bus client's path. So the thread
// polls for a while where that pays, bounded, and parks otherwise:
//   park      always parks (a wake-up per sample, no CPU while idle);
//   spin      polls up to `window` after every sample (first spinning, then yielding), then parks;
//   adaptive  (the default) polls up to `window` only while samples came faster than that;
//             when they come at a steady period (a 100 Hz loop), parks until shortly before the
//             next one is due and polls only around it, for a few times the period's jitter;
//             otherwise parks.
// The choice is process-wide: VARNEL_IDLE=park|adaptive|spin, read once, at the first
// subscription; unset or empty is adaptive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace varnel {

enum class IdleMode { Park, Adaptive, Spin };

struct IdleSettings {
    IdleMode mode = IdleMode::Adaptive;
    // How long the thread polls after a sample before it parks; samples that come within it
    // meet no wake-up. Back to back, a round trip through the bus takes 60-150 µs here.
    std::chrono::microseconds window{250};
    // Of the window, the first part spins; the rest yields the CPU between polls, so that a
    // loaded host's other threads run.
    std::chrono::microseconds spin{50};
    // Adaptive: the longest period it anticipates, and at most how far either side of the
    // due time it polls (bounds the CPU of a steady stream: 2 × 100 µs a sample at 100 Hz is
    // 2 % of a core).
    std::chrono::milliseconds max_period{1000};
    std::chrono::microseconds max_lead{100};

    // The defaults with VARNEL_IDLE's mode. Throws VarnelError(InvalidArgument) for another value.
    static IdleSettings from_environment();
};

// The waiting side's plan, from the arrival times of the samples it took.
class IdlePlanner {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdlePlanner(const IdleSettings& s) : s_(s) {}

    // Samples were found at `now`.
    void arrived(Clock::time_point now);

    struct Plan {
        Clock::time_point wake_at;     // park until then (time_point::min(): do not)
        Clock::time_point poll_until;  // then poll until then (time_point::min(): do not)
    };
    // What to do after the samples of the last arrival are handled, at `now`.
    Plan plan(Clock::time_point now) const;

    const IdleSettings& settings() const { return s_; }

private:
    IdleSettings s_;
    Clock::time_point last_{};
    int64_t last_gap_ns_ = -1;
    double period_ns_ = 0;  // smoothed gap
    double jitter_ns_ = 0;  // smoothed absolute deviation from it
    unsigned arrivals_ = 0;
};

// Polls `flag` until it is set (true) or `until` has passed (false): spins for the settings'
// `spin`, then yields between polls.
bool poll_for(const std::atomic<bool>& flag, IdlePlanner::Clock::time_point until, const IdleSettings& s);

// Lets this thread's timed waits end within a microsecond or so of their time, instead of
// the 50 µs timer slack a thread has by default: the adaptive plan wakes just before a sample
// is due.
void tighten_timer_slack();

}  // namespace varnel
