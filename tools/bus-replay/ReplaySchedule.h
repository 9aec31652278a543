// When each recorded message goes out again: at its original distance from the first one,
// divided by the speed. A replay that falls behind (a slow subscriber) sends what is due
// at once and keeps the original times after it, instead of stretching the rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace bus_replay {

// Seconds from one receive time to a later one. The difference of two int64 times can pass
// what int64 holds (a recording's extreme times); as uint64 it is exact.
inline double recorded_seconds(int64_t from_ns, int64_t to_ns) {
    if (to_ns <= from_ns) {
        return 0;
    }
    return static_cast<double>(static_cast<uint64_t>(to_ns) - static_cast<uint64_t>(from_ns)) / 1e9;
}

class ReplaySchedule {
public:
    using Clock = std::chrono::steady_clock;

    // `speed` 0: everything is due at once (as fast as the bus takes it).
    ReplaySchedule(double speed, Clock::time_point start, int64_t first_ns)
        : speed_(speed), start_(start), first_ns_(first_ns) {}

    Clock::time_point due(int64_t time_ns) const {
        if (speed_ <= 0 || time_ns <= first_ns_) {
            return start_;
        }
        // Held to 1e9 s (31 years), so that the clock's arithmetic cannot overflow.
        const double offset_s = std::min(recorded_seconds(first_ns_, time_ns) / speed_, 1e9);
        return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset_s));
    }

private:
    double speed_;
    Clock::time_point start_;
    int64_t first_ns_;
};

}  // namespace bus_replay
