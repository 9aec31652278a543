#include "endpoints/Idle.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <sched.h>

#include "VarnelTypes.h"

namespace varnel {

namespace {

// The environment's value, read at the first call only.
const std::string& idle_env() {
    static const std::string value = [] {
        const char* v = std::getenv("VARNEL_IDLE");
        return std::string(v ? v : "");
    }();
    return value;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

IdleSettings IdleSettings::from_environment() {
    return from_text(idle_env());
}

IdleSettings IdleSettings::from_text(const std::string& v) {
    IdleSettings s;
    if (v.empty() || v == "adaptive") {
        s.mode = IdleMode::Adaptive;
    } else if (v == "park") {
        s.mode = IdleMode::Park;
        s.follow_listener = false;
    } else if (v == "spin") {
        s.mode = IdleMode::Spin;
        s.follow_listener = false;
    } else {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: VARNEL_IDLE='" + v + "' is none of 'park', 'adaptive' and 'spin'");
    }
    return s;
}

void IdlePlanner::arrived(Clock::time_point now) {
    arrival_ = now;
}

void IdlePlanner::took(uint64_t taken) {
    // None: the listener marked a sample that the last take had already got. No arrival, so
    // the gaps and the plan stay those of the real ones.
    if (taken == 0) {
        return;
    }
    if (last_ != Clock::time_point{}) {
        last_gap_ = arrival_ - last_;
    }
    last_ = arrival_;
    taken_ = taken;
    if (last_gap_ == Clock::duration::max()) {
        return;
    }
    // A stream's samples come in batches: the gap each is what tells it from an exchange.
    const auto each = gap_each();
    // An exchange has one sample in flight: more than one at an arrival is a stream's sign.
    streaming_ =
        each < s_.min_gap || (taken_ > 1 && each <= s_.window) || (streaming_ && each < s_.stream_gap);
}

IdlePlanner::Clock::time_point IdlePlanner::poll_until(Clock::time_point now) const {
    switch (s_.mode) {
        case IdleMode::Park:
            return Clock::time_point::min();
        case IdleMode::Spin:
            return now + s_.window;
        case IdleMode::Adaptive:
            break;
    }
    // Only while they come faster than the window: a poll that ends empty-handed costs the
    // whole window, and then the next arrival's gap says park. A stream is not polled: its
    // batches gather unwoken (batch_wait).
    if (streaming_ || last_gap_ == Clock::duration::max()) {
        return Clock::time_point::min();
    }
    const auto each = gap_each();
    return each <= s_.window ? now + s_.window : Clock::time_point::min();
}

IdlePlanner::Clock::duration IdlePlanner::batch_wait() const {
    return s_.mode == IdleMode::Adaptive && streaming_ ? Clock::duration(s_.batch) : Clock::duration::zero();
}

bool IdlePlanner::follows_listener(bool quick) const {
    if (s_.mode != IdleMode::Adaptive || !s_.follow_listener || streaming_ ||
        last_gap_ == Clock::duration::max() || !quick) {
        return false;
    }
    // Sparse, and so parked at once: the plan polls only within the window.
    const auto each = gap_each();
    return each >= s_.sparse && each > s_.window;
}

IdlePlanner::Clock::duration IdlePlanner::gap_each() const {
    return last_gap_ / static_cast<Clock::rep>(std::max<uint64_t>(taken_, 1));
}

bool poll_for(const std::atomic<bool>& flag, IdlePlanner::Clock::time_point until, const IdleSettings& s) {
    const auto start = IdlePlanner::Clock::now();
    const auto spin_end = start + s.spin;
    bool spinning = true;
    for (uint32_t polls = 0;; ++polls) {
        if (flag.load(std::memory_order_acquire)) {
            return true;
        }
        // The clock is read now and then: a read costs more than a pause.
        if (!spinning || polls % 32 == 31) {
            const auto now = IdlePlanner::Clock::now();
            if (now >= until) {
                return false;
            }
            spinning = now < spin_end;
        }
        if (spinning) {
            cpu_relax();
        } else {
            sched_yield();
        }
    }
}

}  // namespace varnel
