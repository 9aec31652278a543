// Time as the benchmarks read it.
#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

// Nanoseconds on the monotonic clock. Every process on this host reads the same clock,
// so a stamp taken in one process can be subtracted from one taken in another.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline double ns_to_us(int64_t ns) {
    return static_cast<double>(ns) / 1e3;
}
inline double ns_to_ms(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

}  // namespace bench
