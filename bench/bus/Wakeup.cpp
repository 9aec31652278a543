#include "Wakeup.h"

#include <cerrno>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bench {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

uint32_t* word(std::atomic<uint32_t>& a) {
    return reinterpret_cast<uint32_t*>(&a);
}

void futex_wait(std::atomic<uint32_t>& a, uint32_t expected) {
    // Returns at once when the word no longer holds `expected`; EINTR and spurious
    // wake-ups are handled by the caller's loop.
    ::syscall(SYS_futex, word(a), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& a) {
    ::syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void Wakeup::post() {
    if (state_.fetch_or(kPosted, std::memory_order_acq_rel) & kSleeping) {
        futex_wake(state_);
    }
}

void Wakeup::stop() {
    state_.fetch_or(kStopped, std::memory_order_acq_rel);
    futex_wake(state_);
}

bool Wakeup::wait(std::chrono::nanoseconds spin) {
    const auto deadline = std::chrono::steady_clock::now() + spin;
    bool spinning = spin.count() > 0;
    for (uint32_t polls = 0;; ++polls) {
        uint32_t s = state_.load(std::memory_order_acquire);
        if (s & kStopped) {
            return false;
        }
        if (s & kPosted) {
            state_.fetch_and(~kPosted, std::memory_order_acq_rel);
            return true;
        }
        if (spinning) {
            cpu_relax();
            // The clock is read now and then: a read costs more than a pause.
            if (polls % 64 == 63 && std::chrono::steady_clock::now() >= deadline) {
                spinning = false;
            }
            continue;
        }
        if (state_.compare_exchange_weak(s, s | kSleeping, std::memory_order_acq_rel)) {
            futex_wait(state_, s | kSleeping);
            state_.fetch_and(~kSleeping, std::memory_order_acq_rel);
        }
    }
}

}  // namespace bench
