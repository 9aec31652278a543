#include "endpoints/ListenerCpu.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace varnel {

void ListenerCpu::start() {
    CPU_ZERO(&own_);
    // Without its own set it cannot tell which CPUs are its to follow to.
    started_ = sched_getaffinity(0, sizeof own_, &own_) == 0;
}

void ListenerCpu::follow(bool listener) {
    if (!started_ || off_) {
        return;
    }
    const int cpu = listener ? cpu_.load(std::memory_order_relaxed) : -1;
    const bool ours = cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &own_);
    const int want = ours ? cpu : -1;
    if (want == held_) {
        return;
    }
    if (want < 0) {
        // Off the listener's CPU first: left there, a thread about to poll would keep the
        // receive thread waiting behind its spin until the system moved one of them.
        cpu_set_t others = own_;
        CPU_CLR(held_, &others);
        if (CPU_COUNT(&others) > 0) {
            hold(others, -1);
        }
        hold(own_, -1);
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(want, &one);
    hold(one, want);
}

void ListenerCpu::hold(const cpu_set_t& set, int cpu) {
    if (sched_setaffinity(0, sizeof set, &set) == 0) {
        held_ = cpu;
        return;
    }
    const int err = errno;
    off_ = true;
    // Back to its own set if it can; where it is held now is in held_to() either way.
    if (held_ >= 0 && sched_setaffinity(0, sizeof own_, &own_) == 0) {
        held_ = -1;
    }
    throw std::system_error(
        err, std::generic_category(),
        "the system refused to move the thread " +
            (cpu >= 0 ? "to CPU " + std::to_string(cpu) : std::string("back to its CPU set")));
}

}  // namespace varnel
