#include "endpoints/Matches.h"

#include <algorithm>

#include "events/PeerTracker.h"

namespace varnel {

void Matches::update(const eprosima::fastrtps::rtps::GUID_t& remote, bool matched) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (matched) {
            matched_.insert(remote);
        } else {
            matched_.erase(remote);
        }
    }
    changed_.notify_all();
}

size_t Matches::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked();
}

size_t Matches::count_locked() const {
    return static_cast<size_t>(std::count_if(matched_.begin(), matched_.end(),
                                             [this](const auto& guid) { return peers_.usable(guid); }));
}

bool Matches::wait_for(size_t n, std::chrono::milliseconds timeout) const {
    // Discovery data that rules an endpoint out can come after the match, without a
    // notification here: look again now and then.
    constexpr auto kRecheck = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (count_locked() >= n) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kRecheck));
    }
}

std::set<eprosima::fastrtps::rtps::GUID_t> Matches::endpoints() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return matched_;
}

}  // namespace varnel
