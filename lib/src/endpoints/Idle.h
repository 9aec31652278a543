// How a subscription's thread waits for its next sample. Fast DDS's listener only marks that
// samples wait (the handler must not run there: Subscription.h), and waking a parked thread
// across CPUs costs more than the rest of the bus client's path. So the thread polls for a
// while where that pays, bounded, and parks otherwise:
//   park      always parks (a wake-up per sample, no CPU while idle);
//   spin      polls up to `window` after every sample (first spinning, then yielding), then parks;
//   adaptive  (the default) polls up to `window` only while samples came faster than that,
//             one at a time (an exchange), and parks otherwise: a steady 100 Hz stream costs no
//             polling, and a full-speed stream none either (polled, a stream is taken one sample
//             at a time, each against the listener for the reader's lock; parked, in batches).
//             Samples closer than `min_gap` each, or more than one at an arrival, are a stream,
//             and it stays one while they come closer than `stream_gap`. In a stream it lets each
//             batch gather for `batch` unwoken, instead of the listener waking it per batch.
//             Where it parks, it parks on the listener's CPU (ListenerCpu.h) while its handler
//             is quick: the wake-up is then a switch on a CPU that is awake.
// Waking just before the next sample of a steady period was tried and gained nothing: the
// measurements behind each choice are in docs/performance.md.
// The choice is process-wide: VARNEL_IDLE=park|adaptive|spin, read once, at the first
// subscription; unset or empty is adaptive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace varnel {

enum class IdleMode { Park, Adaptive, Spin };

struct IdleSettings {
    IdleMode mode = IdleMode::Adaptive;
    // How long the thread polls after a sample before it parks; samples that come within it
    // meet no wake-up. It is longer than a round trip through the bus on a loaded host: with a
    // shorter window, an exchange that once missed it can stay parked (its gaps then include
    // the wake-ups).
    std::chrono::microseconds window{500};
    // Of the window, the first part spins; the rest yields the CPU between polls, so that a
    // loaded host's other threads run.
    std::chrono::microseconds spin{50};
    // Adaptive: samples closer than this to each other are a stream, not an exchange; a stream
    // stays one while they come closer than `stream_gap`. Polled, a stream is taken one sample
    // at a time and slows to about min_gap a sample: without the margin it then stayed polled.
    std::chrono::microseconds min_gap{20};
    std::chrono::microseconds stream_gap{40};
    // Adaptive, in a stream: what a batch may wait for its thread.
    std::chrono::microseconds batch{50};
    // Adaptive: parks on the listener's CPU while samples come `sparse` apart or more and
    // handling the last ones took less than `quick`. Longer, and the handler would take that
    // CPU from Fast DDS's receive thread; closer, and an exchange that missed its poll window
    // once would pay two moves for it.
    bool follow_listener = true;
    std::chrono::microseconds sparse{2000};
    std::chrono::microseconds quick{200};

    // The defaults with VARNEL_IDLE's mode. Throws VarnelError(InvalidArgument) for another value.
    static IdleSettings from_environment();
    // The same from a text of VARNEL_IDLE's form.
    static IdleSettings from_text(const std::string& mode);
};

// The waiting side's plan, from the arrival times of the samples it took.
class IdlePlanner {
public:
    using Clock = std::chrono::steady_clock;

    explicit IdlePlanner(const IdleSettings& s) : s_(s) {}

    // Samples were found at `now`, and then `taken` were handled (0: none were there after all).
    void arrived(Clock::time_point now);
    void took(uint64_t taken);

    // After the samples of the last arrival are handled, at `now`: poll until the time this
    // returns before parking (time_point::min(): park at once).
    Clock::time_point poll_until(Clock::time_point now) const;

    // Adaptive, while samples come as a stream (closer than min_gap each): how long to let a
    // batch gather before taking it, with no wake-up per batch. Zero otherwise.
    Clock::duration batch_wait() const;

    // Whether the thread, after the samples of the last arrival, parks at once and on the
    // listener's CPU (follow_listener), given whether handling them was quick.
    bool follows_listener(bool quick) const;

    const IdleSettings& settings() const { return s_; }

private:
    Clock::duration gap_each() const;  // the last gap per sample taken at its arrival

    IdleSettings s_;
    Clock::time_point arrival_{};  // of the samples being taken
    Clock::time_point last_{};
    Clock::duration last_gap_ = Clock::duration::max();  // between the last two arrivals
    uint64_t taken_ = 1;                                 // samples handled at the last
    bool streaming_ = false;                             // adaptive: samples come as a stream
};

// Polls `flag` until it is set (true) or `until` has passed (false): spins for the settings'
// `spin`, then yields between polls.
bool poll_for(const std::atomic<bool>& flag, IdlePlanner::Clock::time_point until, const IdleSettings& s);

}  // namespace varnel
