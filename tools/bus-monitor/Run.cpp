#include "Run.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Console.h"
#include "Format.h"
#include "MessageLine.h"
#include "PeerTable.h"
#include "Recorder.h"
#include "TrafficStats.h"
#include "VarnelBus.h"
#include "VarnelVersion.h"

namespace bus_monitor {

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr std::chrono::milliseconds kLease{3000};
// The peer listing is printed once discovery has been quiet this long.
constexpr auto kPeersSettle = std::chrono::milliseconds(500);

Clock::duration seconds(double s) {
    // The cast is needed because a floating-point duration does not convert to the clock's whole
    // ticks by itself; 0.25 becomes 250 ms, and a fraction of a tick is cut off.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Each mode opens the bus after the state its handlers use, so that the bus (and with it
// every handler call) is gone before that state is.
std::unique_ptr<varnel::Participant> open_bus(const Options& o) {
    varnel::ParticipantOptions options;
    options.lease = kLease;
    options.log = [&o](const std::string& text) {
        if (!o.quiet) {
            tools::err_line("[bus-monitor] " + tools::one_line(text));
        }
    };
    return std::make_unique<varnel::Participant>(o.domain, o.name, std::move(options));
}

// The monitor reads at the RTPS layer (VarnelBus.h, ReaderKind::Rtps): it keeps up with many
// fast writers, and a monitor that falls behind drops on its own side, never holding back a
// writer. BUS_MONITOR_READER=datareader reads through a DataReader instead, to compare.
varnel::ReaderKind reader_kind() {
    const char* kind = std::getenv("BUS_MONITOR_READER");
    return kind != nullptr && std::string(kind) == "datareader" ? varnel::ReaderKind::DataReader
                                                                : varnel::ReaderKind::Rtps;
}

// Every message of `topic` as a Received, stamped on arrival.
template <typename Take>
varnel::Subscription subscribe(varnel::Participant& bus, const Options& o, const std::string& topic,
                               Take take) {
    varnel::SubscriptionOptions options;
    options.filter = o.filter;
    options.parameters = o.params;
    options.reader = reader_kind();
    return bus.create_subscription(
        topic,
        [take, topic](varnel::Message&& message, const varnel::MessageInfo& info) {
            Received m;
            m.wall = Wall::now();
            m.mono = Clock::now();
            static_cast<varnel::Message&>(m) = std::move(message);
            m.topic = topic;
            m.info = info;
            take(std::move(m));
        },
        options);
}

std::unique_ptr<Recorder> open_recording(const Options& o) {
    if (o.record.empty()) {
        return nullptr;
    }
    const char* scope = std::getenv("VARNEL_SCOPE");
    std::string topics;
    for (const auto& t : o.topics) {
        topics += (topics.empty() ? "" : ",") + t;
    }
    // An unset and an empty VARNEL_SCOPE are both recorded as "host".
    const Recorder::Meta meta{{"version", varnel::kVersion},
                              {"domain", std::to_string(o.domain)},
                              {"scope", scope && *scope ? scope : "host"},
                              {"start_time", tools::iso_time(Wall::now())},
                              {"command_line", o.command_line},
                              {"participant", o.name},
                              {"topics", topics},
                              {"filter", o.filter}};
    return std::make_unique<Recorder>(
        o.record, meta, [](const std::string& text) { tools::err_line("bus-monitor: " + text); });
}

// Returns false when the recording stopped before the end (the reason said already).
bool close_recording(std::unique_ptr<Recorder>& recorder) {
    if (!recorder) {
        return true;
    }
    recorder->close();
    const std::string failure = recorder->failure();
    if (recorder->not_recorded() > 0) {
        tools::err_line("bus-monitor: recorded " + tools::thousands(recorder->recorded()) + " messages; " +
                        tools::thousands(recorder->not_recorded()) + " not recorded" +
                        (failure.empty() ? "" : ": " + failure));
    }
    return failure.empty();
}

// Sleeps until a stop or the end of the run.
void wait_for_end(tools::StopSignal& stop, Clock::time_point end) {
    // A nudge does not end the run; the sleep resumes with the same deadline.
    while (stop.wait_until(end) == tools::StopSignal::Wake::Nudge) {
    }
}

bool show_messages(const Options& o, tools::StopSignal& stop, Clock::time_point end) {
    LineStyle style;
    style.time = o.time;
    style.limit = o.bytes;
    style.writer = o.writer;
    for (const auto& t : o.topics) {
        style.topic_width = std::max(style.topic_width, tools::display_width(tools::printable(t)));
    }
    const bool json = o.mode == Mode::Json;
    auto recorder = open_recording(o);
    std::atomic<uint64_t> shown{0};
    std::vector<varnel::Subscription> subscriptions;  // closed with the bus, which goes first
    auto bus = open_bus(o);
    for (const auto& topic : o.topics) {
        subscriptions.push_back(subscribe(*bus, o, topic, [&](Received&& m) {
            const uint64_t n = ++shown;
            if (o.count > 0 && n > o.count) {
                return;
            }
            tools::out_line(json ? json_message(m) : format_message(m, style));
            if (recorder) {
                recorder->add(std::move(m));
            }
            if (o.count > 0 && n == o.count) {
                stop.request();
            }
        }));
    }
    wait_for_end(stop, end);
    bus.reset();
    return close_recording(recorder);
}

bool show_stats(const Options& o, tools::StopSignal& stop, Clock::time_point end) {
    TrafficStats stats(o.window, o.filter.empty());
    auto recorder = open_recording(o);
    std::vector<varnel::Subscription> subscriptions;  // closed with the bus, which goes first
    auto bus = open_bus(o);
    for (const auto& topic : o.topics) {
        subscriptions.push_back(subscribe(*bus, o, topic, [&](Received&& m) {
            stats.add(m.topic, m.source, m.payload.size(), m.mono, m.info.writer_guid,
                      m.info.writer_participant, m.info.sequence);
            if (recorder) {
                recorder->add(std::move(m));
            }
        }));
    }
    auto last = Clock::now();
    for (;;) {
        const auto tick = std::min(last + seconds(o.interval), end);
        const auto wake = stop.wait_until(tick);
        if (wake == tools::StopSignal::Wake::Nudge) {
            continue;
        }
        const auto now = Clock::now();
        for (const auto& line : stats.interval_lines(stamp(o.time, Wall::now(), now),
                                                     std::chrono::duration<double>(now - last).count())) {
            tools::out_line(line);
        }
        last = now;
        if (wake == tools::StopSignal::Wake::Stop || now >= end) {
            break;
        }
    }
    bus.reset();  // the totals are final
    for (const auto& line : stats.total_lines()) {
        tools::out_line(line);
    }
    return close_recording(recorder);
}

void print_listing(const PeerTable& table) {
    for (const auto& line : table.listing()) {
        tools::out_line(line);
    }
}

void show_peers(const Options& o, tools::StopSignal& stop, Clock::time_point end) {
    PeerTable table;
    std::mutex mutex;
    bool changed = false;
    Clock::time_point last_change{};
    auto bus = open_bus(o);
    bus->watch_peers([&](const varnel::PeerEvent& e) {
        tools::out_line(table.apply(e, stamp(o.time, Wall::now(), Clock::now())));
        {
            std::lock_guard<std::mutex> lock(mutex);
            changed = true;
            last_change = Clock::now();
        }
        stop.nudge();
    });
    // The list also shows when nobody else is on the bus.
    bool list_due = true;
    auto list_at = Clock::now() + kPeersSettle;
    for (;;) {
        const auto wake = stop.wait_until(list_due ? std::min(list_at, end) : end);
        if (wake == tools::StopSignal::Wake::Stop || Clock::now() >= end) {
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (changed) {
                changed = false;
                list_due = true;
                list_at = last_change + kPeersSettle;
            }
        }
        if (list_due && Clock::now() >= list_at) {
            list_due = false;
            print_listing(table);
        }
    }
    // What changed since the last listing is not left unsaid at the end; the bus goes
    // first, so that the table no longer changes under the listing.
    bus.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        list_due = list_due || changed;
    }
    if (list_due) {
        print_listing(table);
    }
}

}  // namespace

int run(const Options& o, tools::StopSignal& stop) {
    const auto end = o.duration > 0 ? Clock::now() + seconds(o.duration) : Clock::time_point::max();
    // A recording that stopped early (a full disk, say) ends the run with status 1.
    switch (o.mode) {
        case Mode::Messages:
        case Mode::Json:
            return show_messages(o, stop, end) ? 0 : 1;
        case Mode::Stats:
            return show_stats(o, stop, end) ? 0 : 1;
        case Mode::Peers:
            show_peers(o, stop, end);
            break;
    }
    return 0;
}

}  // namespace bus_monitor
