// A peer process for the reliability tests: one or more bus client participants that wait
// for their subscribers, publish numbered, checkable messages, then stay on the bus until
// SIGTERM (or --linger-ms) so that reliable repair can finish before they leave. With
// --receive, a subscriber that prints one line per message instead: a target that a test
// can hit with bad input without risking its own process.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Payload.h"
#include "Varnel.h"

namespace {

void say(const std::string& text) {
    const std::string line = "rel-peer: " + text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

struct Options {
    uint32_t domain = 0;
    std::string topic;
    std::string name = "rel_peer";
    int participants = 1;
    std::string source_hex;
    bool source_given = false;  // else each participant's own name
    std::string dest = "test_Service";
    std::string kind = "command";
    std::vector<size_t> sizes{16};
    uint64_t count = 1;
    int readers = 1;
    double rate = 0;  // messages per second per participant; 0: as fast as the bus takes them
    int linger_ms = -1;
    bool log = false;
    bool receive = false;
};

// Set once the process is told to go; every participant then leaves the bus in order.
struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool now = false;
};

// One participant: joins, waits for `readers` subscribers of its topic, sends, reports.
void run_participant(const Options& o, const std::string& name, Stop& stop, std::atomic<bool>& failed) {
    std::mutex m;
    std::condition_variable cv;
    int matched = 0;
    const std::string match_text = "publisher on '" + o.topic + "' matched";
    try {
        Varnel bus(o.domain, 3000, name, [&](const std::string& text) {
            if (o.log) {
                say(name + ": " + text);
            }
            if (text.find(match_text) != std::string::npos) {
                std::lock_guard<std::mutex> lock(m);
                ++matched;
                cv.notify_all();
            }
        });
        if (o.receive) {
            bus.create_sub(o.topic,
                           [&name](std::string source, std::string, std::string, std::string correlation_id,
                                   std::string, std::vector<uint8_t>& payload) {
                               say(name + ": got " + correlation_id + " from " + rel::to_hex(source) + " (" +
                                   std::to_string(payload.size()) + " bytes)");
                           },
                           "dest = '" + o.dest + "'", {});
            say(name + ": subscribed to " + o.topic);
            std::unique_lock<std::mutex> lock(stop.mutex);
            stop.changed.wait(lock, [&] { return stop.now; });
            return;
        }
        bus.create_pub(o.topic);
        {
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return matched >= o.readers; })) {
                say(name + ": no subscriber matched on " + o.topic);
                failed = true;
                return;
            }
        }
        const std::string source = o.source_given ? rel::from_hex(o.source_hex) : name;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t seq = 0; seq < o.count; ++seq) {
            const size_t size = o.sizes[seq % o.sizes.size()];
            const auto payload = rel::numbered_payload(seq, size);
            bus.publish(o.topic, source, o.dest, o.kind, payload.data(), payload.size(), std::to_string(seq),
                        "");
            if (o.rate > 0) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>((seq + 1) / o.rate));
            }
        }
        say(name + ": sent " + std::to_string(o.count));
        // Stays until the process is told to go, so that lost datagrams can still be repaired.
        std::unique_lock<std::mutex> lock(stop.mutex);
        stop.changed.wait(lock, [&] { return stop.now; });
    } catch (const std::exception& e) {
        say(name + ": " + e.what());
        failed = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Reliability test peer: publishes numbered messages on the bus"};
    app.add_option("--domain", o.domain)->required();
    app.add_option("--topic", o.topic)->required();
    app.add_option("--name", o.name, "participant name (a prefix when --participants > 1)");
    app.add_option("--participants", o.participants)->check(CLI::Range(1, 100));
    auto* source_opt =
        app.add_option("--source-hex", o.source_hex,
                       "source name as hex bytes, '' for none (default: the participant name)");
    app.add_option("--dest", o.dest);
    app.add_option("--kind", o.kind);
    app.add_option("--sizes", o.sizes, "payload sizes, used in turn")->delimiter(',');
    app.add_option("--count", o.count, "messages per participant");
    app.add_option("--readers", o.readers, "subscribers to wait for");
    app.add_option("--rate", o.rate, "messages per second per participant (0: full speed)");
    app.add_option("--linger-ms", o.linger_ms, "leave this long after sending (default: wait for SIGTERM)");
    app.add_flag("--log", o.log, "print the bus client's log lines");
    app.add_flag("--receive", o.receive,
                 "subscribe instead (filter: dest = --dest) and print a line per message");
    CLI11_PARSE(app, argc, argv);
    o.source_given = source_opt->count() > 0;

    // The main thread waits for the signals; every other thread is created with them blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    Stop stop_all;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < o.participants; ++i) {
        const std::string name = o.participants == 1 ? o.name : o.name + std::to_string(i + 1);
        threads.emplace_back([&o, name, &stop_all, &failed] { run_participant(o, name, stop_all, failed); });
    }
    if (o.linger_ms >= 0) {
        const timespec wait{o.linger_ms / 1000, (o.linger_ms % 1000) * 1000000L};
        sigtimedwait(&stop, nullptr, &wait);
    } else {
        int sig = 0;
        sigwait(&stop, &sig);
    }
    {
        std::lock_guard<std::mutex> lock(stop_all.mutex);
        stop_all.now = true;
    }
    stop_all.changed.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    say(failed ? "failed" : "done");
    return failed ? 1 : 0;
}
