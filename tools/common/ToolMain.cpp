#include "ToolMain.h"

#include <exception>

#include "Console.h"
#include "Format.h"

namespace tools {

int run_tool(const std::string& tool, const std::function<int(StopSignal& stop)>& run) {
    try {
        StopSignal stop;
        const int status = run(stop);
        if (stop.signal_number() != 0) {
            end_by_signal(stop.signal_number());
        }
        return status;
    } catch (const std::exception& e) {
        err_line(tool + ": " + one_line(e.what()));
        return 1;
    }
}

void leave_soon_if_stopped(Varnel& bus, const StopSignal& stop) {
    if (stop.stopped()) {
        bus.set_leave_wait(std::chrono::milliseconds(100));
    }
}

}  // namespace tools
