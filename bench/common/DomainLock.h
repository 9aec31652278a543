// A DDS domain that no test or other benchmark on this host is using.
#pragma once

#include <cstdint>

namespace bench {

// Takes the first free domain (232 down to 1) with the lock files the tests use
// (/tmp/varnel-test-domain-N.lock), so benchmarks and tests never share a domain.
// The domain stays taken for the object's life.
class DomainLock {
public:
    DomainLock();
    ~DomainLock();
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;

    uint32_t id() const { return id_; }

private:
    uint32_t id_ = 0;
    int fd_ = -1;
};

}  // namespace bench
