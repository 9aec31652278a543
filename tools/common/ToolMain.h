// The frame of every tool's main(), after its command line is read.
#pragma once

#include <functional>
#include <string>

#include "StopSignal.h"
#include "VarnelBus.h"

namespace tools {

// Calls `run` with a StopSignal and returns its status. When a signal stopped the run, the
// process ends by that signal once `run` is back (its bus client gone, so peers have heard
// that this participant left). An exception becomes one line "<tool>: <what>" on standard
// error and status 1.
int run_tool(const std::string& tool, const std::function<int(StopSignal& stop)>& run);

// For a run that a stop ended: leaving the bus waits only briefly for acknowledgements (not the
// usual 2 s per topic), so that the tool ends within a second even beside a subscriber that
// has stopped reading. Nothing when no stop came.
void leave_soon_if_stopped(varnel::Participant& bus, const StopSignal& stop);

// A publish that waits for room in a full history (a subscriber has stopped reading: up to 2 s
// and more) gives up on a stop. Call once the bus is there, before the first publish.
void interrupt_publishing_on_stop(varnel::Participant& bus, const StopSignal& stop);

// Calls `publish`; returns false when it gave up because of a stop (see above), and rethrows
// any other failure.
bool published_unless_stopped(const StopSignal& stop, const std::function<void()>& publish);

}  // namespace tools
