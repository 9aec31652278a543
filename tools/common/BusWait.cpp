/*
 * Polls the bus for subscribers, one topic at a time, against a single deadline that all topics
 * share. A matched topic leaves the front of the list and the next takes its place; an empty list
 * returns at once.
 */
#include "BusWait.h"

#include <algorithm>

#include "Format.h"

namespace tools {

namespace {

// Short slices, so that a stop ends the wait at once.
constexpr auto kSlice = std::chrono::milliseconds(20);

}  // namespace

std::vector<std::string> wait_for_subscribers(const Varnel& bus, const std::vector<std::string>& topics,
                                              std::chrono::milliseconds timeout, const StopSignal& stop) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> missing = topics;
    while (!missing.empty() && !stop.stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Waits 20 ms with 50 ms left and 7 ms with 7 left. Past the deadline left is negative,
        // and the clamp to zero turns the call into a last check without waiting, so even a zero
        // timeout looks once.
        const auto slice = std::max(std::chrono::milliseconds(0), std::min(left, kSlice));
        if (bus.wait_for_subscribers(missing.front(), 1, slice)) {
            missing.erase(missing.begin());
            continue;
        }
        if (left <= std::chrono::milliseconds(0)) {
            break;
        }
    }
    return missing;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "'" : ", '") + printable(i) + "'";
    }
    return out;
}

}  // namespace tools
