/*
 * Claims a DDS domain by holding an exclusive flock on that domain's file in /tmp, from
 * construction until destruction. Domains 232 down to 1 are tried in turn, and the constructor
 * throws if none can be locked.
 */
#include "DomainLock.h"

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace bench {

namespace {
constexpr uint32_t kHighest = 232;
}  // namespace

DomainLock::DomainLock() {
    // From the top down, away from where most tests start.
    for (uint32_t i = 0; i < kHighest; ++i) {
        const uint32_t d = kHighest - i;
        const std::string path = "/tmp/varnel-test-domain-" + std::to_string(d) + ".lock";
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        // LOCK_NB makes a held domain fail at once, so the search moves on instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            id_ = d;
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error(
        "varnel-bench: no free DDS domain: every /tmp/varnel-test-domain-N.lock is held");
}

DomainLock::~DomainLock() {
    // Closing the descriptor releases the lock; the file stays for the next user.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace bench
