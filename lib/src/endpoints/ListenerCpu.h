// Where a parked subscription thread waits: on the CPU that Fast DDS's listener last ran on.
// Woken there, the thread runs once the receive thread goes back to waiting, a switch on a
// CPU that is awake; woken elsewhere, an idle CPU is woken for it, which on a virtual machine
// costs more than the rest of the hand-off (docs/performance.md). It follows only while it
// parks and its handler is quick: polling, or a busy handler, on the receive thread's CPU
// would take that CPU from Fast DDS. The thread's own CPU set (taskset, cpusets) bounds it,
// and it goes back to that set when it does not follow.
#pragma once

#include <atomic>

#include <sched.h>

namespace varnel {

class ListenerCpu {
public:
    // On the thread that is to follow, before it first does: reads the CPU set it may use.
    void start();

    // The listener's side, when it wakes the parked thread: a CPU number read from the vDSO,
    // and a store.
    void listener_ran() { cpu_.store(sched_getcpu(), std::memory_order_relaxed); }

    // The thread's side: before it parks (true), or before it polls or gathers (false). A
    // system call only when where it may run changes. Throws std::system_error once if the
    // system refuses; it follows no more then.
    void follow(bool listener);

    // The CPU the thread is held to, or -1: its own set.
    int held_to() const { return held_; }

private:
    void hold(const cpu_set_t& set, int cpu);

    std::atomic<int> cpu_{-1};
    cpu_set_t own_{};
    bool started_ = false;
    bool off_ = false;
    int held_ = -1;
};

}  // namespace varnel
