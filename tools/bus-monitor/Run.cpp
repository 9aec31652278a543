#include "Run.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "Console.h"
#include "Format.h"
#include "MessageLine.h"
#include "PeerTable.h"
#include "TrafficStats.h"
#include "Varnel.h"

namespace bus_monitor {

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr uint16_t kLeaseMs = 3000;
// The peer listing is printed once discovery has been quiet this long.
constexpr auto kPeersSettle = std::chrono::milliseconds(500);

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Each mode opens the bus after the state its handlers use, so that the bus (and with it
// every handler call) is gone before that state is.
std::unique_ptr<Varnel> open_bus(const Options& o) {
    return std::make_unique<Varnel>(o.domain, kLeaseMs, o.name, [&o](const std::string& text) {
        if (!o.quiet) {
            tools::err_line("[bus-monitor] " + tools::one_line(text));
        }
    });
}

// Sleeps until a stop or the end of the run.
void wait_for_end(tools::StopSignal& stop, Clock::time_point end) {
    while (stop.wait_until(end) == tools::StopSignal::Wake::Nudge) {
    }
}

void show_messages(const Options& o, tools::StopSignal& stop, Clock::time_point end) {
    size_t width = 0;
    for (const auto& t : o.topics) {
        width = std::max(width, t.size());
    }
    std::atomic<uint64_t> shown{0};
    const auto bus = open_bus(o);
    for (const auto& topic : o.topics) {
        bus->create_sub(
            topic,
            [&, topic](std::string source, std::string dest, std::string kind, std::string correlation_id,
                       std::string note, std::vector<uint8_t>& payload) {
                const uint64_t n = ++shown;
                if (o.count > 0 && n > o.count) {
                    return;
                }
                const Message m{topic,           std::move(source),         std::move(dest),
                                std::move(kind), std::move(correlation_id), std::move(note),
                                payload};
                tools::out_line(format_message(Wall::now(), m, width, o.bytes));
                if (o.count > 0 && n == o.count) {
                    stop.request();
                }
            },
            o.filter, o.params);
    }
    wait_for_end(stop, end);
}

void show_stats(const Options& o, tools::StopSignal& stop, Clock::time_point end) {
    TrafficStats stats;
    auto bus = open_bus(o);
    for (const auto& topic : o.topics) {
        bus->create_sub(
            topic,
            [&stats, topic](std::string source, std::string, std::string, std::string, std::string,
                            std::vector<uint8_t>& payload) { stats.add(topic, source, payload.size()); },
            o.filter, o.params);
    }
    auto last = Clock::now();
    for (;;) {
        const auto tick = std::min(last + seconds(o.interval), end);
        const auto wake = stop.wait_until(tick);
        if (wake == tools::StopSignal::Wake::Nudge) {
            continue;
        }
        const auto now = Clock::now();
        for (const auto& line :
             stats.interval_lines(Wall::now(), std::chrono::duration<double>(now - last).count())) {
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
    bus->watch_peers([&](const PeerEvent& e) {
        tools::out_line(table.apply(e, Wall::now()));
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
    switch (o.mode) {
        case Mode::Messages:
            show_messages(o, stop, end);
            break;
        case Mode::Stats:
            show_stats(o, stop, end);
            break;
        case Mode::Peers:
            show_peers(o, stop, end);
            break;
    }
    return 0;
}

}  // namespace bus_monitor
