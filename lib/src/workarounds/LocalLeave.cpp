#include "workarounds/LocalLeave.h"

namespace varnel {

namespace {

std::shared_mutex& endpoint_gate() {
    static std::shared_mutex gate;
    return gate;
}

}  // namespace

std::shared_lock<std::shared_mutex> local_endpoint_change() {
    return std::shared_lock<std::shared_mutex>(endpoint_gate());
}

std::unique_lock<std::shared_mutex> local_participant_removal() {
    return std::unique_lock<std::shared_mutex>(endpoint_gate());
}

}  // namespace varnel
