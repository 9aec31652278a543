// bus-monitor: shows (and records) what flows on the bus.
#include <exception>
#include <string>

#include "Console.h"
#include "Format.h"
#include "Options.h"
#include "Run.h"
#include "StopSignal.h"

int main(int argc, char** argv) {
    bus_monitor::Options options;
    if (const int status = bus_monitor::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    try {
        tools::StopSignal stop;
        int status = 0;
        {
            // Before the bus client: no handler ever waits for whoever reads our output.
            // It goes after the bus, and writes out what is queued before a signal ends us.
            tools::QueuedConsole console;
            status = bus_monitor::run(options, stop);
        }
        // The bus client is gone by now: peers have heard that this participant left.
        if (stop.signal_number() != 0) {
            tools::end_by_signal(stop.signal_number());
        }
        return status;
    } catch (const std::exception& e) {
        tools::err_line("bus-monitor: " + tools::one_line(e.what()));
        return 1;
    }
}
