// bus-monitor's run in each of its three modes.
#pragma once

#include "Options.h"
#include "StopSignal.h"

namespace bus_monitor {

// Returns the exit status; bus errors come out as varnel::Error.
int run(const Options& options, tools::StopSignal& stop);

}  // namespace bus_monitor
