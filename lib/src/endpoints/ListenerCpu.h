// Where a parked subscription thread waits: on the CPU that Fast DDS's listener last ran on.
// Woken there, the thread runs once the receive thread goes back to waiting, a switch on a
// CPU that is awake; woken elsewhere, an idle CPU is woken for it, which on a virtual machine
// costs more than the rest of the hand-off (docs/performance.md). It follows only while it
// parks and its handler is quick: polling, or a busy handler, on the receive thread's CPU
// would take that CPU from Fast DDS. The thread's own CPU set (taskset, cpusets) bounds it,
// and it goes back to that set when it does not follow.
#pragma once

#include <atomic>
#include <string>

#include <sched.h>
#include <sys/types.h>

namespace varnel {

class ListenerCpu {
public:
    // On the thread that is to follow, before it first does: reads the CPU set it may use.
    void start();

    // The listener's side, when it wakes the parked thread, with the thread's lock held so
    // that it stays parked: a CPU number read from the vDSO and a store. If the receive thread
    // has moved since the thread parked, the parked thread moves to it first (one system
    // call): woken on the CPU it was held to, it would wait for that CPU to wake or to be free.
    void listener_ran();

    // The thread's side: before it parks (true), or before it polls or gathers (false). A
    // system call only when where it may run changes. Throws std::system_error once if the
    // system refuses, here or when the listener moved it; it follows no more then.
    void follow(bool listener);

    // The CPU the thread is held to, or -1: its own set.
    int held_to() const { return held_.load(std::memory_order_relaxed); }

private:
    bool in_own_set(int cpu) const;  // false for -1
    void hold(const cpu_set_t& set, int cpu);
    [[noreturn]] void refused(int err, const std::string& where);

    std::atomic<int> cpu_{-1};
    cpu_set_t own_{};
    pid_t tid_ = 0;
    bool started_ = false;
    bool off_ = false;
    // Written by the thread, or by the listener while the thread is parked.
    std::atomic<int> held_{-1};
    std::atomic<int> move_refused_{0};  // errno of the listener's refused move, for the thread to report
};

}  // namespace varnel
