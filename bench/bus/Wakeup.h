// A hand-off to try against the bus client's mutex and condition variable: one consumer
// thread waits on a futex word for a producer's "there is work", so that posting costs one
// atomic operation (and a wake-up only while the consumer sleeps), and the consumer may
// poll briefly before it sleeps, as waking a sleeping thread costs more than a short poll
// (docs/performance.md, the hand-off).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bench {

class Wakeup {
public:
    // The producer: marks work posted and wakes the consumer if it sleeps. Any thread.
    void post();
    // Makes every wait() return false from now on.
    void stop();
    // The consumer, one thread only: returns true once work was posted since the last
    // return (and takes the mark), false once stop() was called. Polls for up to `spin`
    // before it sleeps.
    bool wait(std::chrono::nanoseconds spin);

private:
    static constexpr uint32_t kPosted = 1;
    static constexpr uint32_t kSleeping = 2;
    static constexpr uint32_t kStopped = 4;
    std::atomic<uint32_t> state_{0};
};

}  // namespace bench
