#include "Idle.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <sys/prctl.h>

#include "Varnel.h"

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

// A timed wake-up lands a little after its time even with the slack tightened.
constexpr int64_t kWakeLateNs = 20000;
// Arrivals seen before the adaptive plan trusts its period.
constexpr unsigned kSteadyAfter = 4;

}  // namespace

IdleSettings IdleSettings::from_environment() {
    IdleSettings s;
    const std::string& v = idle_env();
    if (v.empty() || v == "adaptive") {
        s.mode = IdleMode::Adaptive;
    } else if (v == "park") {
        s.mode = IdleMode::Park;
    } else if (v == "spin") {
        s.mode = IdleMode::Spin;
    } else {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: VARNEL_IDLE='" + v + "' is none of 'park', 'adaptive' and 'spin'");
    }
    return s;
}

void IdlePlanner::arrived(Clock::time_point now) {
    if (arrivals_ > 0) {
        const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
        last_gap_ns_ = gap;
        const double dev = std::fabs(static_cast<double>(gap) - period_ns_);
        if (arrivals_ == 1 || dev > period_ns_ / 2) {
            // The first gap, or one far off the period (a pause, a burst): a period anew.
            period_ns_ = static_cast<double>(gap);
            jitter_ns_ = 0;
            arrivals_ = 1;
        } else {
            // As TCP smooths round-trip times: the deviation follows faster than the mean.
            jitter_ns_ += (dev - jitter_ns_) / 4;
            period_ns_ += (static_cast<double>(gap) - period_ns_) / 8;
        }
    }
    last_ = now;
    arrivals_ = std::min(arrivals_ + 1, 1000u);
}

IdlePlanner::Plan IdlePlanner::plan(Clock::time_point now) const {
    const Plan park{Clock::time_point::min(), Clock::time_point::min()};
    const Plan poll_now{Clock::time_point::min(), now + s_.window};
    const int64_t window_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s_.window).count();
    switch (s_.mode) {
        case IdleMode::Park:
            return park;
        case IdleMode::Spin:
            return poll_now;
        case IdleMode::Adaptive:
            break;
    }
    if (last_gap_ns_ >= 0 && last_gap_ns_ <= window_ns) {
        return poll_now;  // they come faster than the window
    }
    const double max_period_ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(s_.max_period).count());
    const double max_lead_ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(s_.max_lead).count());
    // Steady: the period is known, and the due time is known to within the longest lead.
    const double lead = 3 * jitter_ns_ + kWakeLateNs;
    if (arrivals_ <= kSteadyAfter || period_ns_ > max_period_ns || lead > max_lead_ns) {
        return park;
    }
    const auto due = last_ + std::chrono::nanoseconds(static_cast<int64_t>(period_ns_));
    const auto lead_ns = std::chrono::nanoseconds(static_cast<int64_t>(lead));
    if (due + lead_ns <= now) {
        return park;  // overdue: it does not come at its period now
    }
    return {due - lead_ns - std::chrono::nanoseconds(kWakeLateNs), due + lead_ns};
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

void tighten_timer_slack() {
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

}  // namespace varnel
