// bus-monitor: shows (and records) what flows on the bus.
#include "Console.h"
#include "Options.h"
#include "Run.h"
#include "ToolMain.h"

int main(int argc, char** argv) {
    bus_monitor::Options options;
    if (const int status = bus_monitor::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    return tools::run_tool("bus-monitor", [&options](tools::StopSignal& stop) {
        // Before the bus client: no handler ever waits for whoever reads our output.
        // It goes after the bus, and writes out what is queued before a signal ends us.
        tools::QueuedConsole console;
        return bus_monitor::run(options, stop);
    });
}
