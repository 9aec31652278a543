// When the next message of a stream is due, at a fixed rate.
#pragma once

#include <chrono>

namespace test_services {

class Schedule {
public:
    using Clock = std::chrono::steady_clock;

    Schedule(double rate_hz, Clock::time_point start);

    Clock::time_point due() const { return due_; }
    // One message went out at `now`. After a stall of more than a period the stream
    // restarts from now instead of sending the missed ones in a burst.
    void advance(Clock::time_point now);

private:
    Clock::duration period_;
    Clock::time_point due_;
};

}  // namespace test_services
