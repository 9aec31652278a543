// The remote endpoints that one writer or reader has matched, kept from Fast DDS's matched
// callbacks, for Varnel's matched counts and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

#include <fastdds/rtps/common/Guid.h>

namespace varnel {

class PeerTracker;

class Matches {
public:
    explicit Matches(const PeerTracker& peers) : peers_(peers) {}

    // From the matched callback: `remote` matched (true) or was lost (false).
    void update(const eprosima::fastrtps::rtps::GUID_t& remote, bool matched);

    // The matched endpoints, less those whose discovery data says they cannot work with this bus
    // (Fast DDS 2.9.1 reports an XCDR2-only writer as matched although nothing can come from it).
    size_t count() const;
    // Waits until count() >= n; returns whether it got there within `timeout`.
    bool wait_for(size_t n, std::chrono::milliseconds timeout) const;
    // The matched endpoints as they are now.
    std::set<eprosima::fastrtps::rtps::GUID_t> endpoints() const;

private:
    size_t count_locked() const;

    const PeerTracker& peers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::set<eprosima::fastrtps::rtps::GUID_t> matched_;
};

}  // namespace varnel
