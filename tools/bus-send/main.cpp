// bus-send: publishes one message (or a few) by hand and exits once they are acknowledged.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "Console.h"
#include "Format.h"
#include "Options.h"
#include "StopSignal.h"
#include "SubscriberWait.h"
#include "ToolMain.h"
#include "VarnelBus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Peers notice within 3 s that this process is gone, as with the node.
constexpr std::chrono::milliseconds kLease{3000};
// After the last message: how long the acknowledgements may take, in slices short enough
// that a stop ends the wait at once. A subscriber that keeps up acknowledges in milliseconds.
constexpr auto kAckWait = std::chrono::seconds(5);
constexpr auto kAckSlice = std::chrono::milliseconds(50);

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

std::string number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

struct Acknowledged {
    size_t by = 0;     // subscribers that acknowledged every message
    bool all = false;  // every subscriber still matched acknowledged every message
};

// The acknowledgements of everything sent, up to kAckWait; a stop ends the wait at once. A
// subscriber may acknowledge and leave at once (a bus-monitor --count 1): the most seen
// acknowledging counts.
Acknowledged wait_for_acknowledgements(const varnel::Publisher& publisher, const tools::StopSignal& stop) {
    Acknowledged out;
    const auto deadline = Clock::now() + kAckWait;
    for (;;) {
        out.all = publisher.wait_for_acknowledgements(kAckSlice);
        out.by = std::max(out.by, publisher.acknowledged_subscribers());
        if (out.all || stop.stopped() || Clock::now() >= deadline) {
            return out;
        }
    }
}

int run(const bus_send::Options& o, tools::StopSignal& stop) {
    // Before the bus: its peer handler feeds it until the bus is gone.
    tools::SubscriberWait waiter({o.topic}, stop, o.rule);
    // Before the bus too: the bus goes first, and takes the writer along.
    tools::SubscriberWait::Publishers publishers;
    varnel::ParticipantOptions options;
    options.lease = kLease;
    options.log = [&o](const std::string& text) {
        if (!o.quiet) {
            say(tools::one_line(text));
        }
    };
    varnel::Participant bus(o.domain, o.name, std::move(options));
    const varnel::Publisher& out = publishers[o.topic] = bus.create_publisher(o.topic);
    tools::interrupt_publishing_on_stop(bus, stop);
    bus.watch_peers([&waiter](const varnel::PeerEvent& e) { waiter.on_peer(e); });
    const std::string topic = "'" + tools::printable(o.topic) + "'";
    bool all_there = true;
    if (o.wait > 0) {
        const auto result = waiter.wait(Clock::now() + millis(o.wait), publishers);
        if (result == tools::SubscriberWait::Result::Stopped) {
            tools::leave_soon_if_stopped(bus, stop);
            return bus_send::kDelivered;  // run_tool ends the process by the signal
        }
        if (result == tools::SubscriberWait::Result::TimedOut) {
            if (out.matched_subscribers() == 0) {
                say("nobody is listening on " + topic + " (no subscriber after " + number(o.wait) +
                    " s): nothing sent");
                return bus_send::kNobody;
            }
            const auto missing = waiter.missing(publishers);
            if (!missing.empty()) {
                all_there = false;
                say("still waiting for " + tools::quoted_list(missing) + " after " + number(o.wait) +
                    " s; sending to the " + tools::subscribers(out.matched_subscribers()) + " matched");
            }
        }
    }
    varnel::Message message;
    message.source = o.source;
    message.dest = o.dest;
    message.kind = o.kind;
    message.correlation_id = o.correlation_id;
    message.note = o.note;
    message.payload = o.payload;
    const auto start = Clock::now();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    uint64_t sent = 0;
    // stopped() looks for a signal on every pass: behind its schedule the loop never waits.
    while (sent < o.count && !stop.stopped()) {
        const auto due = start + period * sent;
        if (sent > 0 && due > Clock::now() && stop.wait_until(due) == tools::StopSignal::Wake::Stop) {
            break;
        }
        if (!tools::published_unless_stopped(stop, [&] { out.publish(message); })) {
            break;
        }
        ++sent;
        if (o.verbose) {
            say("message " + std::to_string(sent) + " of " + std::to_string(o.count) + " sent to " +
                tools::subscribers(out.matched_subscribers()));
        }
    }
    // Who was there to receive them: those matched by the end of the sending.
    const size_t matched = out.matched_subscribers();
    const auto acked = wait_for_acknowledgements(out, stop);
    const size_t by = std::min(acked.by, matched);
    std::string line = "sent " + std::to_string(sent) + (sent == 1 ? " message" : " messages") + " on " +
                       topic + ": " + describe(o) + "; acknowledged by " + std::to_string(by) + " of " +
                       tools::subscribers(matched);
    if (matched == 0) {
        line += ": nobody is listening";
    } else if (acked.all && by < matched) {
        const size_t left = matched - by;
        line += " (" + std::to_string(left) + (left == 1 ? " has" : " have") + " left the bus meanwhile)";
    }
    say(line);
    // Leaving the bus waits for the subscribers' acknowledgements (up to 2 s), so the
    // messages arrive although the process ends right after sending them; after a stop, briefly.
    tools::leave_soon_if_stopped(bus, stop);
    if (matched == 0) {
        return bus_send::kNobody;
    }
    return all_there && acked.all ? bus_send::kDelivered : bus_send::kUnacknowledged;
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
