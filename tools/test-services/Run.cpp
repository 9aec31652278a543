#include "Run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "Console.h"
#include "Format.h"
#include "Schedule.h"
#include "Services.h"
#include "SubscriberWait.h"
#include "ToolMain.h"
#include "VarnelBus.h"

namespace test_services {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCommandTopic = "Command";
const std::string kTelemetryTopic = "Telemetry";
// As the node's: peers notice within 3 s that this process is gone.
constexpr std::chrono::milliseconds kLease{3000};

void say(const std::string& text) {
    tools::out_line("[test-services] " + text);
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// %g leaves out trailing zeros: 1.0 prints as 1 and 0.5 as 0.5.
std::string number(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

// One service's sender name and bytes, built once before the loop and sent unchanged in every
// round.
struct Command {
    std::string source;
    std::vector<uint8_t> payload;
};

// With the default options this gives "playing test1_Service … test10_Service (10 services) →
// test_Service on 'Command', 1/s each, 4 bytes".
std::string describe_plan(const Options& o, const std::vector<Command>& commands) {
    std::string text;
    if (!commands.empty()) {
        text = "playing ";
        // Up to three names are written out. A longer list shows its first and last in sending
        // order, so 1-3,7 becomes "test1_Service … test7_Service (4 services)".
        if (commands.size() <= 3) {
            for (size_t i = 0; i < commands.size(); ++i) {
                text += (i == 0 ? "" : ", ") + commands[i].source;
            }
        } else {
            text += commands.front().source + " … " + commands.back().source + " (" +
                    std::to_string(commands.size()) + " services)";
        }
        text += " → " + o.dest + " on '" + kCommandTopic + "', " + number(o.rate) + "/s each, ";
        text += o.fixed_bytes.empty()
                    ? std::to_string(o.size) + " bytes"
                    : "bytes " + tools::hex_bytes(o.fixed_bytes.data(), o.fixed_bytes.size(), 16);
    }
    if (!o.telemetry_from.empty()) {
        text += text.empty() ? "" : "; ";
        text += "telemetry " + o.telemetry_from + " → " + o.telemetry_dest + ", " + number(o.telemetry_rate) +
                "/s, " + std::to_string(o.telemetry_size) + " bytes";
    }
    if (o.count > 0) {
        text += "; " + std::to_string(o.count) + " each";
    }
    if (o.duration > 0) {
        text += "; for " + number(o.duration) + " s";
    }
    return text;
}

void wait_for_subscribers(const Options& o, tools::SubscriberWait& waiter,
                          const tools::SubscriberWait::Publishers& bus) {
    if (o.wait <= 0) {
        return;
    }
    const auto result = waiter.wait(Clock::now() + seconds(o.wait), bus);
    if (result == tools::SubscriberWait::Result::Ready) {
        say("subscribers found: " + waiter.readers());
    } else if (result == tools::SubscriberWait::Result::TimedOut) {
        const auto missing = waiter.missing(bus);
        if (missing.empty()) {
            say("subscribers found: " + waiter.readers() + " (discovery still busy after " + number(o.wait) +
                " s)");
        } else {
            say("no subscriber on " + tools::quoted_list(missing) + " after " + number(o.wait) +
                " s; sending anyway");
        }
    }
}

}  // namespace

int run(const Options& o, tools::StopSignal& stop) {
    std::vector<Command> commands;
    for (const int k : o.services) {
        commands.push_back(
            {service_name(k), o.fixed_bytes.empty() ? service_payload(k, o.size) : o.fixed_bytes});
    }
    const bool telemetry = !o.telemetry_from.empty();
    std::vector<std::string> topics;
    if (!commands.empty()) {
        topics.push_back(kCommandTopic);
    }
    if (telemetry) {
        topics.push_back(kTelemetryTopic);
    }

    tools::SubscriberWait waiter(topics, stop, o.rule);  // before the bus: its peer handler uses it
    // Before the bus too: its subscriptions' handlers count into them until it is gone.
    std::atomic<uint64_t> commands_in{0};
    std::atomic<uint64_t> telemetry_in{0};
    // Before the bus too: the bus goes first, and takes the endpoints along.
    tools::SubscriberWait::Publishers publishers;
    std::vector<varnel::Subscription> subscriptions;
    varnel::ParticipantOptions options;
    options.lease = kLease;
    options.log = [&o](const std::string& text) {
        if (!o.quiet) {
            say(tools::one_line(text));
        }
    };
    varnel::Participant bus(o.domain, o.name, std::move(options));
    for (const auto& t : topics) {
        publishers[t] = bus.create_publisher(t);
    }
    if (o.listen) {
        varnel::SubscriptionOptions to_dest;
        to_dest.filter = "dest = %0";
        to_dest.parameters = {"'" + o.dest + "'"};
        for (const auto& [topic, counter] :
             {std::pair{&kCommandTopic, &commands_in}, std::pair{&kTelemetryTopic, &telemetry_in}}) {
            subscriptions.push_back(bus.create_subscription(
                *topic,
                [counter = counter](varnel::Message&&, const varnel::MessageInfo&) {
                    counter->fetch_add(1, std::memory_order_relaxed);
                },
                to_dest));
        }
    }
    tools::interrupt_publishing_on_stop(bus, stop);
    bus.watch_peers([&waiter](const varnel::PeerEvent& e) { waiter.on_peer(e); });
    say(describe_plan(o, commands));

    wait_for_subscribers(o, waiter, publishers);
    // Each service's command, made once.
    std::vector<varnel::Message> command_messages;
    for (const auto& c : commands) {
        varnel::Message m;
        m.source = c.source;
        m.dest = o.dest;
        m.kind = "command";
        m.payload = c.payload;
        command_messages.push_back(std::move(m));
    }

    const auto start = Clock::now();
    const auto end = o.duration > 0 ? start + seconds(o.duration) : Clock::time_point::max();
    Schedule command_schedule(o.rate, start);
    Schedule telemetry_schedule(o.telemetry_rate, start);
    uint64_t rounds = 0;
    uint64_t telemetry_sent = 0;
    bool commands_on = !commands.empty();
    bool telemetry_on = telemetry;

    // stopped() looks for a signal on every pass: behind its schedule the loop never waits.
    while (!stop.stopped() && (commands_on || telemetry_on)) {
        const auto now = Clock::now();
        if (now >= end) {
            break;
        }
        if (commands_on && command_schedule.due() <= now) {
            for (size_t i = 0; i < commands.size(); ++i) {
                const Command& c = commands[i];
                const varnel::Message& m = command_messages[i];
                if (!tools::published_unless_stopped(stop, [&] { bus.publish(kCommandTopic, m); })) {
                    break;
                }
                if (o.verbose) {
                    say(c.source + " → " + o.dest + " command " + std::to_string(c.payload.size()) +
                        " bytes: " + tools::hex_bytes(c.payload.data(), c.payload.size(), 16));
                }
            }
            if (stop.stopped()) {
                break;  // a round cut short by the stop is not counted
            }
            ++rounds;
            command_schedule.advance(now);
            commands_on = o.count == 0 || rounds < o.count;
        }
        if (telemetry_on && telemetry_schedule.due() <= now) {
            varnel::Message m;
            m.source = o.telemetry_from;
            m.dest = o.telemetry_dest;
            m.kind = "telemetry";
            m.payload = telemetry_payload(telemetry_sent + 1, o.telemetry_size);
            const auto& payload = m.payload;
            if (!tools::published_unless_stopped(stop, [&] { bus.publish(kTelemetryTopic, m); })) {
                break;
            }
            ++telemetry_sent;
            if (o.verbose) {
                say(o.telemetry_from + " → " + o.telemetry_dest + " telemetry " +
                    std::to_string(payload.size()) +
                    " bytes: " + tools::hex_bytes(payload.data(), payload.size(), 16));
            }
            telemetry_schedule.advance(now);
            telemetry_on = o.count == 0 || telemetry_sent < o.count;
        }
        auto next = end;
        if (commands_on) {
            next = std::min(next, command_schedule.due());
        }
        if (telemetry_on) {
            next = std::min(next, telemetry_schedule.due());
        }
        if ((commands_on || telemetry_on) && next > Clock::now()) {
            stop.wait_until(next);
        }
    }

    std::string summary = "sent " + std::to_string(rounds * commands.size()) + " commands";
    if (!commands.empty()) {
        summary += " (" + std::to_string(rounds) + " from each of " + std::to_string(commands.size()) +
                   (commands.size() == 1 ? " service)" : " services)");
    }
    if (telemetry) {
        summary += " and " + std::to_string(telemetry_sent) + " telemetry messages";
    }
    if (o.listen) {
        summary += "; received " + std::to_string(commands_in.load()) + " commands and " +
                   std::to_string(telemetry_in.load()) + " telemetry messages for " + o.dest;
    }
    say(summary);
    // Closing the bus client waits for the subscribers' acknowledgements, so the last
    // messages arrive although the process ends right after sending them; after a stop, briefly.
    tools::leave_soon_if_stopped(bus, stop);
    return 0;
}

}  // namespace test_services
