// How a subscription's thread waits for its next sample. Fast DDS's listener only marks that
// samples wait (the handler must not run there: Subscription.h), and waking a parked thread
// across CPUs costs 20-40 µs here, more than the rest of the bus client's path. So the thread
// polls for a while where that pays, bounded, and parks otherwise:
//   park      always parks (a wake-up per sample, no CPU while idle);
//   spin      polls up to `window` after every sample (first spinning, then yielding), then parks;
//   adaptive  (the default) polls up to `window` only while samples came faster than that,
//             and parks otherwise: a steady 100 Hz stream costs no polling. (Waking just before
//             the next sample of a steady period was tried: the arrivals of a 100 Hz exchange
//             here deviate 20-150 µs from their period, more than a poll that keeps within 2 %
//             of a core can cover, and it gained nothing measurable.)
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

    // After the samples of the last arrival are handled, at `now`: poll until the time this
    // returns before parking (time_point::min(): park at once).
    Clock::time_point poll_until(Clock::time_point now) const;

    const IdleSettings& settings() const { return s_; }

private:
    IdleSettings s_;
    Clock::time_point last_{};
    Clock::duration last_gap_ = Clock::duration::max();  // between the last two arrivals
};

// Polls `flag` until it is set (true) or `until` has passed (false): spins for the settings'
// `spin`, then yields between polls.
bool poll_for(const std::atomic<bool>& flag, IdlePlanner::Clock::time_point until, const IdleSettings& s);

}  // namespace varnel
