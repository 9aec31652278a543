// When each recorded message goes out again: at its original distance from the first one,
// divided by the speed. A replay that falls behind (a slow subscriber) sends what is due
// at once and keeps the original times after it, instead of stretching the rest.
#pragma once

#include <chrono>
#include <cstdint>

namespace bus_replay {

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
        const double offset_s = static_cast<double>(time_ns - first_ns_) / 1e9 / speed_;
        return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset_s));
    }

private:
    double speed_;
    Clock::time_point start_;
    int64_t first_ns_;
};

}  // namespace bus_replay
