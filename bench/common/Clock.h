// Time as the benchmarks read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace bench {

// Nanoseconds on the monotonic clock. Every process on this host reads the same clock,
// so a stamp taken in one process can be subtracted from one taken in another.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// CPU time of this whole process (every thread, user and system), in nanoseconds.
inline int64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double ns_to_us(int64_t ns) {
    return static_cast<double>(ns) / 1e3;
}
inline double ns_to_ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace bench
