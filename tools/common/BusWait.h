// Waiting for the bus before sending: the bus keeps no history for late joiners, so a
// message sent before anyone subscribes is gone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "StopSignal.h"
#include "Varnel.h"

namespace tools {

// Waits until each of `topics` (opened with create_pub) has a matched subscriber, for up to
// `timeout`, or until a stop. Returns the topics that still have none.
std::vector<std::string> wait_for_subscribers(const Varnel& bus, const std::vector<std::string>& topics,
                                              std::chrono::milliseconds timeout, const StopSignal& stop);

// "'Command', 'Telemetry'".
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace tools
