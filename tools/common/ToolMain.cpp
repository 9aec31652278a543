#include "ToolMain.h"

#include <exception>

#include "Console.h"
#include "Format.h"

namespace tools {

int run_tool(const std::string& tool, const std::function<int(StopSignal& stop)>& run) {
    try {
        // Built inside the try, so a failed signal setup is reported too.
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

void leave_soon_if_stopped(varnel::Participant& bus, const StopSignal& stop) {
    if (stop.stopped()) {
        bus.set_leave_wait(std::chrono::milliseconds(100));
    }
}

void interrupt_publishing_on_stop(varnel::Participant& bus, const StopSignal& stop) {
    bus.set_publish_interrupt([&stop] { return stop.stopped(); });
}

bool published_unless_stopped(const StopSignal& stop, const std::function<void()>& publish) {
    try {
        publish();
        return true;
    } catch (const varnel::Error&) {
        if (stop.stopped()) {
            return false;
        }
        throw;
    }
}

}  // namespace tools
