#include "workarounds/LocalLeave.h"

#include <memory>

namespace varnel {

namespace {

// Never destroyed: an endpoint may still be closed while the process's statics go.
std::shared_mutex& endpoint_gate() {
    static std::shared_mutex* const gate = std::make_unique<std::shared_mutex>().release();
    return *gate;
}

}  // namespace

std::shared_lock<std::shared_mutex> local_endpoint_change() {
    return std::shared_lock<std::shared_mutex>(endpoint_gate());
}

std::unique_lock<std::shared_mutex> local_participant_removal() {
    return std::unique_lock<std::shared_mutex>(endpoint_gate());
}

}  // namespace varnel
