#include "endpoints/ListenerCpu.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <unistd.h>

namespace varnel {

namespace {

cpu_set_t only(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

}  // namespace

void ListenerCpu::start() {
    CPU_ZERO(&own_);
    tid_ = gettid();
    // Without its own set it cannot tell which CPUs are its to follow to.
    started_ = sched_getaffinity(0, sizeof own_, &own_) == 0;
}

void ListenerCpu::listener_ran() {
    const int cpu = sched_getcpu();
    cpu_.store(cpu, std::memory_order_relaxed);
    const int held = held_.load(std::memory_order_relaxed);
    if (held < 0 || held == cpu || !in_own_set(cpu) || move_refused_.load(std::memory_order_relaxed) != 0) {
        return;
    }
    const cpu_set_t one = only(cpu);
    if (sched_setaffinity(tid_, sizeof one, &one) == 0) {
        held_.store(cpu, std::memory_order_relaxed);
    } else {
        // Not thrown into Fast DDS's receive thread: the thread reports it when it next moves.
        move_refused_.store(errno == 0 ? EINVAL : errno, std::memory_order_relaxed);
    }
}

void ListenerCpu::follow(bool listener) {
    if (!started_ || off_) {
        return;
    }
    if (const int err = move_refused_.load(std::memory_order_relaxed); err != 0) {
        refused(err, "to the receive thread's CPU");
    }
    const int cpu = listener ? cpu_.load(std::memory_order_relaxed) : -1;
    const int want = in_own_set(cpu) ? cpu : -1;
    const int held = held_to();
    if (want == held) {
        return;
    }
    if (want < 0) {
        // Off the listener's CPU first: left there, a thread about to poll would keep the
        // receive thread waiting behind its spin until the system moved one of them.
        cpu_set_t others = own_;
        CPU_CLR(held, &others);
        if (CPU_COUNT(&others) > 0) {
            hold(others, -1);
        }
        hold(own_, -1);
        return;
    }
    hold(only(want), want);
}

bool ListenerCpu::in_own_set(int cpu) const {
    return cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &own_);
}

void ListenerCpu::hold(const cpu_set_t& set, int cpu) {
    if (sched_setaffinity(0, sizeof set, &set) == 0) {
        held_.store(cpu, std::memory_order_relaxed);
        return;
    }
    refused(errno, cpu >= 0 ? "to CPU " + std::to_string(cpu) : std::string("back to its CPU set"));
}

void ListenerCpu::refused(int err, const std::string& where) {
    off_ = true;
    // Back to its own set if it can; where it is held now is in held_to() either way.
    if (held_to() >= 0 && sched_setaffinity(0, sizeof own_, &own_) == 0) {
        held_.store(-1, std::memory_order_relaxed);
    }
    throw std::system_error(err, std::generic_category(), "the system refused to move the thread " + where);
}

}  // namespace varnel
