// Fault (Fast DDS 2.9.1): each shared-memory transport warns "Buffer is being invalidated,
// segment_size may be insufficient" once, at its first send, although no data is lost: at start
// it allocates its whole segment to zero it, and the first allocation after that reclaims that
// buffer, which it then warns about although the buffer never held data.
// Later versions: not measured (docs/decisions/fastdds-workarounds.md).
// Still needed while: a participant with shared memory that sends once gets that warning with no
// overflow: LogRouter.FastDdsStillWarnsAtTheFirstSendOverSharedMemory (held() counts it).
// Test of the hold-back: LogRouter.EachSharedMemoryTransportsStartUpWarningIsHeldBackAndAnyFurtherOnePasses.
//
// What it does: one such warning per shared-memory transport created is held back from the log;
// any further one, a real overflow, still passes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace varnel {

class ShmStartupWarning {
public:
    // Counts `transports` shared-memory transports just created.
    void expect(int transports);
    // True when this line of Fast DDS's is the start-up warning of a transport counted: it is held
    // back (and no longer expected).
    bool hold_back(int kind, const std::string& category, const std::string& message);
    // Warnings held back so far: while Fast DDS still warns so, a participant that has sent over
    // shared memory has one.
    uint64_t held() const;

private:
    mutable std::mutex mutex_;
    int expected_ = 0;  // still expected, one per shared-memory transport
    uint64_t held_ = 0;
};

}  // namespace varnel
