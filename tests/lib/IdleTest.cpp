// How a subscription's thread waits between samples (lib/src/endpoints/Idle.h): when it polls and when
// it parks, that a poll ends on the flag or at its time, and where it parks (ListenerCpu.h).
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Varnel.h"
#include "endpoints/Idle.h"
#include "endpoints/ListenerCpu.h"

namespace {

using varnel::IdleMode;
using varnel::IdlePlanner;
using varnel::IdleSettings;
using namespace std::chrono_literals;

TEST(Idle, ModesComeFromTheirNamesAndAnotherNameIsRefused) {
    EXPECT_EQ(IdleSettings::from_text("").mode, IdleMode::Adaptive);
    EXPECT_EQ(IdleSettings::from_text("adaptive").mode, IdleMode::Adaptive);
    EXPECT_EQ(IdleSettings::from_text("park").mode, IdleMode::Park);
    EXPECT_EQ(IdleSettings::from_text("spin").mode, IdleMode::Spin);
    // Only the adaptive plan parks on the listener's CPU: park and spin stay as they were.
    EXPECT_TRUE(IdleSettings::from_text("").follow_listener);
    EXPECT_FALSE(IdleSettings::from_text("park").follow_listener);
    EXPECT_FALSE(IdleSettings::from_text("spin").follow_listener);
    try {
        IdleSettings::from_text("fast");
        FAIL() << "VARNEL_IDLE=fast was taken";
    } catch (const VarnelError& e) {
        EXPECT_EQ(e.kind(), VarnelError::Kind::InvalidArgument);
        EXPECT_NE(std::string(e.what()).find("VARNEL_IDLE='fast'"), std::string::npos) << e.what();
    }
}

TEST(Idle, PollsOnlyWhereAWakeUpWouldCostAndTheWindowBoundsIt) {
    struct Case {
        const char* what;
        IdleMode mode;
        std::vector<std::chrono::microseconds> gaps;  // between arrivals, after a first one
        uint64_t taken;                               // samples handled at each arrival
        bool polls;
        bool batches = false;  // lets a batch gather unwoken
        bool follows = false;  // parks on the listener's CPU, its handler being quick
    };
    const std::vector<Case> cases = {
        {"park never polls", IdleMode::Park, {60us, 60us}, 1, false},
        {"spin polls after a long gap too", IdleMode::Spin, {10000us}, 1, true},
        {"spin polls from the first sample on", IdleMode::Spin, {}, 1, true},
        {"adaptive: nothing known yet", IdleMode::Adaptive, {}, 1, false},
        {"adaptive: back to back", IdleMode::Adaptive, {60us, 80us}, 1, true},
        {"adaptive: at 100 Hz", IdleMode::Adaptive, {10000us, 10000us}, 1, false, false, true},
        {"park: at 100 Hz, wherever it is", IdleMode::Park, {10000us, 10000us}, 1, false},
        {"adaptive: an exchange that missed its window once", IdleMode::Adaptive, {60us, 1000us}, 1, false},
        {"adaptive: back to back after 100 Hz", IdleMode::Adaptive, {10000us, 100us}, 1, true},
        {"adaptive: 100 Hz after back to back", IdleMode::Adaptive, {100us, 10000us}, 1, false, false, true},
        {"adaptive: a stream, one at a time", IdleMode::Adaptive, {5us, 5us}, 1, false, true},
        {"adaptive: a stream in batches", IdleMode::Adaptive, {100us, 100us}, 10, false, true},
        {"spin: a stream is polled", IdleMode::Spin, {5us, 5us}, 1, true},
        {"adaptive: a stream taken one at a time stays one", IdleMode::Adaptive, {5us, 30us}, 1, false, true},
        {"adaptive: back to back after a stream", IdleMode::Adaptive, {5us, 100us}, 1, true},
        {"adaptive: several at each arrival are a stream",
         IdleMode::Adaptive,
         {200us, 200us},
         4,
         false,
         true},
        {"adaptive: one at each arrival as close is an exchange", IdleMode::Adaptive, {30us, 30us}, 1, true},
    };
    for (const auto& c : cases) {
        IdleSettings s = IdleSettings::from_text(c.mode == IdleMode::Park   ? "park"
                                                 : c.mode == IdleMode::Spin ? "spin"
                                                                            : "adaptive");
        IdlePlanner planner(s);
        auto t = IdlePlanner::Clock::now();
        planner.arrived(t);
        planner.took(c.taken);
        for (const auto gap : c.gaps) {
            t += gap;
            planner.arrived(t);
            planner.took(c.taken);
        }
        const auto until = planner.poll_until(t);
        EXPECT_EQ(until != IdlePlanner::Clock::time_point::min(), c.polls) << c.what;
        if (c.polls) {
            EXPECT_EQ(until, t + s.window) << c.what;
        }
        EXPECT_EQ(planner.batch_wait(),
                  c.batches ? IdlePlanner::Clock::duration(s.batch) : IdlePlanner::Clock::duration::zero())
            << c.what;
        EXPECT_EQ(planner.follows_listener(true), c.follows) << c.what;
        EXPECT_FALSE(planner.follows_listener(false)) << c.what << ", its handler slow";
    }
}

// The listener marks every sample, also one that the thread's last take had already got: the
// take that then finds nothing is no arrival, and must not make an exchange look like a stream.
TEST(Idle, ATakeThatFindsNothingIsNoArrival) {
    const IdleSettings s;
    IdlePlanner planner(s);
    auto t = IdlePlanner::Clock::now();
    for (int i = 0; i < 3; ++i, t += 60us) {
        planner.arrived(t);
        planner.took(1);
    }
    planner.arrived(t - 55us);
    planner.took(0);
    EXPECT_EQ(planner.batch_wait(), IdlePlanner::Clock::duration::zero());
    EXPECT_EQ(planner.poll_until(t - 50us), t - 50us + s.window) << "back to back still polls";
    planner.arrived(t);
    planner.took(1);
    EXPECT_EQ(planner.batch_wait(), IdlePlanner::Clock::duration::zero())
        << "the gap runs from the last sample";
}

TEST(Idle, APollEndsWhenTheFlagIsSetOrAtItsTime) {
    const IdleSettings s;
    std::atomic<bool> flag{false};
    const auto start = IdlePlanner::Clock::now();
    EXPECT_FALSE(varnel::poll_for(flag, start + 2ms, s));
    EXPECT_GE(IdlePlanner::Clock::now() - start, 2ms);

    std::thread setter([&flag] { flag.store(true); });
    // Far enough off that only the flag can end it in time.
    EXPECT_TRUE(varnel::poll_for(flag, IdlePlanner::Clock::now() + 60s, s));
    setter.join();
}

// The CPUs the calling thread may run on.
std::vector<int> own_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) {
            cpus.push_back(c);
        }
    }
    return cpus;
}

void hold_to(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
}

// A listener call made on `cpu`, from a thread of its own as Fast DDS's receive thread is.
void listener_call_on(varnel::ListenerCpu& where, int cpu) {
    std::thread([&] {
        hold_to(cpu);
        where.listener_ran();
    }).join();
}

// Runs `body` on a thread of its own whose CPU set is `own`, as a subscription's thread.
template <class Body>
void on_thread_with(const std::vector<int>& own, Body body) {
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : own) {
            CPU_SET(c, &set);
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        varnel::ListenerCpu where;
        where.start();
        body(where);
    }).join();
}

TEST(ListenerCpu, ParksOnTheListenersCpuWithinItsOwnSetAndGoesBackToItsSet) {
    const std::vector<int> cpus = own_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs, has " << cpus.size();
    }
    const std::vector<int> two{cpus[0], cpus[1]};
    on_thread_with(two, [&](varnel::ListenerCpu& where) {
        where.follow(true);  // no listener call yet: nowhere to follow to
        EXPECT_EQ(where.held_to(), -1);
        EXPECT_EQ(own_cpus(), two);

        for (int cpu : {two[1], two[0]}) {
            listener_call_on(where, cpu);
            where.follow(true);
            EXPECT_EQ(where.held_to(), cpu);
            EXPECT_EQ(own_cpus(), std::vector<int>{cpu});
            EXPECT_EQ(sched_getcpu(), cpu);
        }
        where.follow(false);  // about to poll or gather: anywhere in its set again,
        EXPECT_EQ(where.held_to(), -1);
        EXPECT_EQ(own_cpus(), two);
        EXPECT_NE(sched_getcpu(), two[0]) << "but first off the listener's CPU, not to spin beside it";
    });
    // A listener on a CPU outside the thread's own set (taskset, a cpuset) is not followed.
    on_thread_with({cpus[0]}, [&](varnel::ListenerCpu& where) {
        listener_call_on(where, cpus[1]);
        where.follow(true);
        EXPECT_EQ(where.held_to(), -1);
        EXPECT_EQ(own_cpus(), std::vector<int>{cpus[0]});
    });
}

// The receive thread moved while the thread was parked, as it now and then does between
// wake-ups: the listener moves the parked thread to its own CPU before waking it, for a thread
// held to the CPU it left would wait for that CPU to wake or to be free.
TEST(ListenerCpu, AParkedThreadMovesWithTheListenerWithinItsOwnSet) {
    const std::vector<int> cpus = own_cpus();
    if (cpus.size() < 3) {
        GTEST_SKIP() << "needs three CPUs, has " << cpus.size();
    }
    const std::vector<int> two{cpus[0], cpus[1]};
    on_thread_with(two, [&](varnel::ListenerCpu& where) {
        listener_call_on(where, two[1]);
        EXPECT_EQ(where.held_to(), -1) << "not held, so not moved: it may be polling";
        EXPECT_EQ(own_cpus(), two);

        where.follow(true);
        ASSERT_EQ(where.held_to(), two[1]);
        // Parked here (joining the listener's thread); the listener runs elsewhere now.
        listener_call_on(where, two[0]);
        EXPECT_EQ(where.held_to(), two[0]);
        EXPECT_EQ(own_cpus(), std::vector<int>{two[0]});
        EXPECT_EQ(sched_getcpu(), two[0]);
        where.follow(true);  // and it stays with the listener, with no move of its own
        EXPECT_EQ(where.held_to(), two[0]);

        // A listener outside the thread's set leaves it where it is.
        listener_call_on(where, cpus[2]);
        EXPECT_EQ(where.held_to(), two[0]);
        EXPECT_EQ(own_cpus(), std::vector<int>{two[0]});
        where.follow(false);
        EXPECT_EQ(where.held_to(), -1);
        EXPECT_EQ(own_cpus(), two);
    });
}

}  // namespace
