// A DDS domain of this process's own, for tests and benchmarks that must not meet each other's
// traffic on one host.
#pragma once

#include <cstdint>

namespace testsupport {

// A DDS domain (1…232) that no other test or benchmark process on this host holds, taken
// with a lock file (/tmp/varnel-test-domain-N.lock) and kept for the object's life.
class DomainLock {
public:
    DomainLock();  // throws std::runtime_error when every domain is held
    ~DomainLock();
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;

    uint32_t id() const { return id_; }

private:
    uint32_t id_ = 0;
    int fd_ = -1;
};

}  // namespace testsupport
