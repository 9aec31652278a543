// bus-send: publishes one message (or a few) by hand and exits once they are acknowledged.
#include <chrono>
#include <cstdio>
#include <string>

#include "BusWait.h"
#include "Console.h"
#include "Format.h"
#include "Options.h"
#include "StopSignal.h"
#include "ToolMain.h"
#include "Varnel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Peers notice within 3 s that this process is gone, as with the node.
constexpr uint16_t kLeaseMs = 3000;

// The callback given to the bus in run also ends here, so client messages and the tool's own lines
// share one prefix.
void say(const std::string& text) {
    tools::out_line("[bus-send] " + text);
}

// The cast drops any fraction of a millisecond: 0.0005 s becomes 0 ms.
std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

// Text fields go through printable, so a control character in an argument cannot break the line.
// Only the first 16 payload bytes are shown; 20 bytes end in "… (+4 bytes)".
std::string describe(const bus_send::Options& o) {
    std::string text =
        tools::printable(o.source) + " → " + tools::printable(o.dest) + "  " + tools::printable(o.kind);
    if (!o.correlation_id.empty()) {
        text += "  id=" + tools::printable(o.correlation_id);
    }
    if (!o.note.empty()) {
        text += "  note=\"" + tools::printable(o.note) + "\"";
    }
    text += "  " + std::to_string(o.payload.size()) + (o.payload.size() == 1 ? " byte" : " bytes");
    if (!o.payload.empty()) {
        text += "  " + tools::hex_bytes(o.payload.data(), o.payload.size(), 16);
    }
    return text;
}

int run(const bus_send::Options& o, tools::StopSignal& stop) {
    // The callback keeps a reference to the options, which live in main and so outlast the bus.
    Varnel bus(o.domain, kLeaseMs, o.name, [&o](const std::string& text) {
        if (!o.quiet) {
            say(tools::one_line(text));
        }
    });
    bus.create_pub(o.topic);
    // A stop during the wait ends the run with nothing sent, while a timeout only prints a notice
    // and sending goes ahead.
    if (o.wait > 0) {
        const auto missing = tools::wait_for_subscribers(bus, {o.topic}, millis(o.wait), stop);
        if (stop.stopped()) {
            return 0;
        }
        if (!missing.empty()) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", o.wait);
            say("no subscriber on '" + tools::printable(o.topic) + "' after " + seconds +
                " s; sending anyway");
        }
    }
    // Taken after the wait, so that time spent waiting for a subscriber does not make the first
    // messages overdue.
    const auto start = Clock::now();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    uint64_t sent = 0;
    while (sent < o.count && !stop.stopped()) {
        // Each due time is counted from start rather than from the previous send, so delays do not
        // add up. At 10 messages per second the period is 100 ms, and the fourth message (sent is
        // 3) is due 300 ms after start. The first one goes out at once.
        if (sent > 0 && stop.wait_until(start + period * sent) == tools::StopSignal::Wake::Stop) {
            break;
        }
        bus.publish(o.topic, o.source, o.dest, o.kind, o.payload.data(), o.payload.size(), o.correlation_id,
                    o.note);
        ++sent;
    }
    // Reports sent rather than count, because a stop can end the loop early.
    say("sent " + std::to_string(sent) + (sent == 1 ? " message" : " messages") + " on '" +
        tools::printable(o.topic) + "': " + describe(o) + "; " +
        std::to_string(bus.matched_subscribers(o.topic)) + " subscribers matched");
    // Leaving the bus waits for the subscribers' acknowledgements (up to 2 s), so the
    // messages arrive although the process ends right after sending them.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bus_send::Options options;
    // Only -1 lets the tool run; 0 and above is already the exit status.
    if (const int status = bus_send::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    return tools::run_tool("bus-send", [&options](tools::StopSignal& stop) { return run(options, stop); });
}
