#include "DomainLock.h"

#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport {

DomainLock::DomainLock() {
    // Each process starts its search elsewhere, so that tests starting together rarely race.
    const uint32_t start = static_cast<uint32_t>(getpid()) % 232;
    for (uint32_t i = 0; i < 232; ++i) {
        const uint32_t d = 1 + (start + i) % 232;
        const std::string path = "/tmp/varnel-test-domain-" + std::to_string(d) + ".lock";
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            id_ = d;
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free DDS domain: every /tmp/varnel-test-domain-N.lock (1…232) is held");
}

DomainLock::~DomainLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace testsupport
