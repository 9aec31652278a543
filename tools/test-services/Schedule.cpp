/*
 * Steps a stream's due time by whole periods, so small delays do not add up.
 */
#include "Schedule.h"

namespace test_services {

Schedule::Schedule(double rate_hz, Clock::time_point start)
    : period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz))),
      due_(start) {}

void Schedule::advance(Clock::time_point now) {
    due_ += period_;
    // At 10/s and due at 0 ms, a send at 150 ms gives 100; one at 250 gives 250.
    if (due_ + period_ < now) {
        due_ = now;
    }
}

}  // namespace test_services
