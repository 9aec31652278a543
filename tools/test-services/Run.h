// test-services' run: join the bus, wait for subscribers, send on schedule.
#pragma once

#include "Options.h"
#include "StopSignal.h"

namespace test_services {

// Returns the exit status; bus errors come out as varnel::Error.
int run(const Options& options, tools::StopSignal& stop);

}  // namespace test_services
