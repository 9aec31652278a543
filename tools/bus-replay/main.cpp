// bus-replay: plays a bus-monitor recording back onto the bus with its original timing.
#include <chrono>
#include <cstdio>
#include <string>

#include "Console.h"
#include "Format.h"
#include "Options.h"
#include "Recording.h"
#include "ReplaySchedule.h"
#include "StopSignal.h"
#include "SubscriberWait.h"
#include "ToolMain.h"
#include "VarnelBus.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLease{3000};

void say(const std::string& text) {
    tools::out_line("[bus-replay] " + text);
}

// %g drops trailing zeros and keeps six significant digits: 2.0 prints as "2", 12.3456789 as
// "12.3457".
std::string number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string messages(uint64_t n) {
    return tools::thousands(n) + (n == 1 ? " message" : " messages");
}

int run(const bus_replay::Options& o, tools::StopSignal& stop) {
    const bus_replay::Recording recording(o.file);
    bus_replay::Selection selection;
    selection.topics = o.topics;
    selection.sources = o.sources;
    if (o.between.size() == 2) {
        const int64_t start = recording.start_ns();
        selection.from_ns = bus_replay::parse_time(o.between[0], start);
        selection.to_ns = bus_replay::parse_time(o.between[1], start);
        if (*selection.to_ns < *selection.from_ns) {
            throw std::invalid_argument("--between: '" + o.between[1] + "' comes before '" + o.between[0] +
                                        "'");
        }
    }
    const auto summary = recording.summarize(selection);
    if (summary.messages == 0) {
        tools::err_line("bus-replay: nothing to replay: no message in '" + o.file +
                        (o.topics.empty() && o.sources.empty() && o.between.empty()
                             ? "'"
                             : "' is in the selection (--topic, --source, --between)"));
        return 1;
    }

    // Before the bus: its peer handler feeds it until the bus is gone.
    tools::SubscriberWait waiter(summary.topics, stop, o.rule);
    // Before the bus too: the bus goes first, and takes the writers along.
    tools::SubscriberWait::Publishers publishers;
    varnel::ParticipantOptions options;
    options.lease = kLease;
    options.log = [&o](const std::string& text) {
        if (!o.quiet) {
            say(tools::one_line(text));
        }
    };
    varnel::Participant bus(o.domain, o.name, std::move(options));
    for (const auto& t : summary.topics) {
        publishers[t] = bus.create_publisher(t);
    }
    tools::interrupt_publishing_on_stop(bus, stop);
    bus.watch_peers([&waiter](const varnel::PeerEvent& e) { waiter.on_peer(e); });
    const double span_s = bus_replay::recorded_seconds(summary.first_ns, summary.last_ns);
    say("replaying " + messages(summary.messages) + " on " + tools::quoted_list(summary.topics) + " from " +
        o.file + " (" + number(span_s) + " s as recorded" +
        (o.speed > 0 ? ", speed " + number(o.speed) : ", as fast as the bus takes them") +
        (o.loop ? ", again and again)" : ")"));
    if (o.wait > 0) {
        const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.wait));
        const auto result = waiter.wait(Clock::now() + wait, publishers);
        if (result == tools::SubscriberWait::Result::Stopped) {
            say("replayed 0 messages");
            tools::leave_soon_if_stopped(bus, stop);
            return 0;
        }
        const auto missing = waiter.missing(publishers);
        if (result == tools::SubscriberWait::Result::TimedOut && !missing.empty()) {
            say("no subscriber on " + tools::quoted_list(missing) + " after " + number(o.wait) +
                " s; replaying anyway");
        }
    }

    uint64_t sent = 0;
    uint64_t passes = 0;
    do {
        const bus_replay::ReplaySchedule schedule(o.speed, Clock::now(), summary.first_ns);
        recording.for_each(selection, [&](bus_replay::Row&& row) {
            const auto due = schedule.due(row.time_ns);
            // stopped() looks for a signal on every row: behind its schedule (or at --speed 0)
            // the replay never waits.
            if (due > Clock::now() && stop.wait_until(due) == tools::StopSignal::Wake::Stop) {
                return false;
            }
            if (stop.stopped()) {
                return false;
            }
            if (!tools::published_unless_stopped(stop, [&] { bus.publish(row.topic, row); })) {
                return false;
            }
            ++sent;
            if (o.verbose) {
                say(tools::printable(row.topic) + "  " + tools::printable(row.source) + " → " +
                    tools::printable(row.dest) + "  " + tools::printable(row.kind) + "  " +
                    std::to_string(row.payload.size()) +
                    " bytes: " + tools::hex_bytes(row.payload.data(), row.payload.size(), 16));
            }
            return true;
        });
        ++passes;
    } while (o.loop && !stop.stopped());
    say("replayed " + messages(sent) + (passes > 1 ? " in " + std::to_string(passes) + " passes" : ""));
    // Leaving the bus waits for the subscribers' acknowledgements, so the last messages arrive;
    // after a stop, briefly.
    tools::leave_soon_if_stopped(bus, stop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bus_replay::Options options;
    if (const int status = bus_replay::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    return tools::run_tool("bus-replay", [&options](tools::StopSignal& stop) { return run(options, stop); });
}
