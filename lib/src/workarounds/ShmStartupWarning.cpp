#include "workarounds/ShmStartupWarning.h"

#include <fastdds/dds/log/Log.hpp>

namespace varnel {

namespace {

constexpr const char* kShmCategory = "RTPS_TRANSPORT_SHM";
constexpr const char* kShmStartupWarning = "Buffer is being invalidated, segment_size may be insufficient";

}  // namespace

void ShmStartupWarning::expect(int transports) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ += transports;
}

bool ShmStartupWarning::hold_back(int kind, const std::string& category, const std::string& message) {
    if (kind != eprosima::fastdds::dds::Log::Warning || category != kShmCategory ||
        message != kShmStartupWarning) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (expected_ == 0) {
        return false;
    }
    --expected_;
    ++held_;
    return true;
}

uint64_t ShmStartupWarning::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

}  // namespace varnel
