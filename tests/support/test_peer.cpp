// The peer process of the tests: bus participants in a process of their own, which wait
// until their endpoints have matched, do their part and report it on standard output, one
// "test-peer: …" line at a time. The tests read those lines (never the bus client's log).
//
//   test-peer services …   test1_Service … test10_Service for driving test-main
//   test-peer publish …    participants that publish numbered, checkable messages
//   test-peer receive …    a subscriber that prints a line per message: a target for bad input
//   test-peer garbage …    a raw writer of undecodable samples, each followed by a valid one
//   test-peer static …     a bus client in static storage, left to the process exit
//
// `test-peer SUBCOMMAND --help` lists each one's options.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BytesType.h"
#include "GarbageWriter.h"
#include "Payload.h"
#include "Varnel.h"

namespace {

using namespace std::chrono_literals;

// Generous: the tests run on a busy machine, and a wait only costs time on failure.
constexpr auto kMatchTimeout = 60s;

void say(const std::string& text) {
    const std::string line = "test-peer: " + text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// A bus client, with its log printed on request. Matches are waited for with the client's
// own counts (wait_for_subscribers / wait_for_publishers), never read from its log.
class Client {
public:
    Client(uint32_t domain, const std::string& name, bool print_log = false)
        : bus_(domain, 3000, name,
               print_log ? LogHandler([name](const std::string& text) { say(name + ": " + text); })
                         : LogHandler([](const std::string&) {})) {}

    Varnel& bus() { return bus_; }

private:
    Varnel bus_;
};

// The main thread waits for SIGTERM and SIGINT; every other thread is created with them blocked.
sigset_t block_stop_signals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// Waits for a stop signal, or `linger_ms` when that is not negative.
void wait_for_stop(const sigset_t& stop, int linger_ms) {
    if (linger_ms >= 0) {
        const timespec wait{linger_ms / 1000, (linger_ms % 1000) * 1000000L};
        sigtimedwait(&stop, nullptr, &wait);
    } else {
        int sig = 0;
        sigwait(&stop, &sig);
    }
}

// Set once the process is told to go; every participant then leaves the bus in order.
struct Stop {
    std::mutex mutex;
    std::condition_variable changed;
    bool now = false;

    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return now; });
    }
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            now = true;
        }
        changed.notify_all();
    }
};

// Items of a comma list as they are: no trimming, empty items kept.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        items.push_back(list.substr(start, comma - start));
    }
    items.push_back(list.substr(start));
    return items;
}

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// ---- services: ten test services in one process, for driving test-main -----------------

struct ServicesOptions {
    std::string tag;
    uint32_t domain = 0;
    std::string dest = "test_Service";
    std::vector<int> services = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int rounds = 1;
    std::string decoys;  // a comma list; empty items are destinations too
    std::vector<int> telemetry;
    int repeat = 1;
    bool stall = false;
    size_t readers = 0;  // 0: the node, and the staller with --stall
};

void add_services_options(CLI::App& app, ServicesOptions& o) {
    app.add_option("--tag", o.tag, "unique text in every payload and telemetry source")->required();
    app.add_option("--domain", o.domain, "DDS domain (test-main's is 0)");
    app.add_option("--dest", o.dest, "destination of everything sent");
    app.add_option("--services", o.services, "service numbers to run, e.g. 2,3,4")->delimiter(',');
    app.add_option("--rounds", o.rounds, "commands per service; round r of service k carries TAG/k/r");
    app.add_option("--decoy", o.decoys,
                   "before each message, the same to each of these destinations (a comma list); "
                   "commands carry decoy/TAG/k, telemetry comes from TAG_decoy");
    app.add_option("--telemetry", o.telemetry,
                   "payload sizes of telemetry from the first service, source TAG")
        ->delimiter(',');
    app.add_option("--repeat", o.repeat, "send the telemetry list this many times");
    app.add_flag("--stall", o.stall,
                 "add a participant that reads the node's commands and never returns from its handler "
                 "(its log is printed, and what it drops as lines "
                 "'stall_Service dropped_for_stuck_handler=N')");
    app.add_option("--readers", o.readers,
                   "Command subscribers each service waits for before it sends (default: the node, and "
                   "the staller with --stall); count another process's staller too, or a service may "
                   "send once it alone has matched, before the node has");
}

void send(Varnel& client, const std::string& topic, const std::string& source, const std::string& dest,
          const std::vector<uint8_t>& payload) {
    client.publish(topic, source, dest, topic == "Command" ? "command" : "telemetry", payload.data(),
                   payload.size(), "", "");
}

// Waits until every service's writers have matched the node (and the staller), then sends;
// prints "ready" once matched and "sent" once everything is written, then stays until a
// stop signal so that reliable delivery can finish.
int run_services(const ServicesOptions& o, const sigset_t& stop) {
    const std::vector<std::string> decoys = o.decoys.empty() ? std::vector<std::string>{} : split(o.decoys);
    struct Service {
        int number;
        std::string name;
        std::unique_ptr<Client> client;
    };
    std::vector<Service> services;
    for (int k : o.services) {
        Service s{k, "test" + std::to_string(k) + "_Service", nullptr};
        s.client = std::make_unique<Client>(o.domain, s.name);
        s.client->bus().create_pub("Command");
        services.push_back(std::move(s));
    }
    const bool sends_telemetry = !o.telemetry.empty() && !services.empty();
    if (sends_telemetry) {
        services.front().client->bus().create_pub("Telemetry");
    }

    std::atomic<bool> stopping{false};
    std::unique_ptr<Client> staller;
    Varnel::SubscriptionId stall_sub = 0;
    if (o.stall) {
        // Its log is printed beside its status (below), for whoever reads a failure.
        staller = std::make_unique<Client>(o.domain, "stall_Service", true);
        stall_sub = staller->bus().create_sub("Command",
                                              [&stopping](std::string, std::string, std::string, std::string,
                                                          std::string, std::vector<uint8_t>&) {
                                                  while (!stopping) {
                                                      std::this_thread::sleep_for(10ms);
                                                  }
                                              },
                                              "dest = 'test_Service'", {});
    }

    // The node reads Command and Telemetry; the staller reads Command too and meets the
    // node's writer as well as every service's.
    const size_t command_readers = o.readers > 0 ? o.readers : o.stall ? 2 : 1;
    bool matched = true;
    for (auto& s : services) {
        matched = matched && s.client->bus().wait_for_subscribers("Command", command_readers, kMatchTimeout);
    }
    if (sends_telemetry) {
        matched =
            matched && services.front().client->bus().wait_for_subscribers("Telemetry", 1, kMatchTimeout);
    }
    if (staller) {
        const size_t writers = 1 + services.size();
        matched = matched && staller->bus().wait_for_publishers(stall_sub, writers, kMatchTimeout);
    }
    if (!matched) {
        say("the node did not show up within 60 s");
        return 2;
    }
    say("ready");

    // What the staller drops for its handler, as data: a line each time the count has grown.
    std::thread stall_status;
    if (staller) {
        stall_status = std::thread([&stopping, &bus = staller->bus(), stall_sub] {
            uint64_t told = 0;
            while (!stopping) {
                const uint64_t dropped = bus.subscription_status(stall_sub).dropped_for_stuck_handler;
                if (dropped != told) {
                    say("stall_Service dropped_for_stuck_handler=" + std::to_string(dropped));
                    told = dropped;
                }
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    struct Joins {
        std::atomic<bool>& stopping;
        std::thread& thread;
        ~Joins() {
            stopping = true;
            if (thread.joinable()) {
                thread.join();
            }
        }
    } joins_stall_status{stopping, stall_status};

    // Telemetry goes out on a thread of its own, alongside the commands, so that the
    // node's two handlers are busy at the same time.
    std::exception_ptr telemetry_error;
    std::thread telemetry;
    if (sends_telemetry) {
        telemetry = std::thread([&o, &decoys, &telemetry_error, &client = services.front().client->bus()] {
            try {
                for (int n = 0; n < o.repeat; ++n) {
                    for (size_t i = 0; i < o.telemetry.size(); ++i) {
                        const std::vector<uint8_t> payload(static_cast<size_t>(o.telemetry[i]),
                                                           static_cast<uint8_t>(i));
                        for (const auto& decoy : decoys) {
                            send(client, "Telemetry", o.tag + "_decoy", decoy, payload);
                        }
                        send(client, "Telemetry", o.tag, o.dest, payload);
                    }
                }
            } catch (...) {
                telemetry_error = std::current_exception();
            }
        });
    }
    std::exception_ptr command_error;
    try {
        for (int r = 1; r <= o.rounds; ++r) {
            for (auto& s : services) {
                for (const auto& decoy : decoys) {
                    send(s.client->bus(), "Command", s.name, decoy,
                         bytes("decoy/" + o.tag + "/" + std::to_string(s.number)));
                }
                send(s.client->bus(), "Command", s.name, o.dest,
                     bytes(o.tag + "/" + std::to_string(s.number) + "/" + std::to_string(r)));
            }
        }
    } catch (...) {
        command_error = std::current_exception();
    }
    if (telemetry.joinable()) {
        telemetry.join();
    }
    for (const auto& e : {command_error, telemetry_error}) {
        if (e) {
            stopping = true;
            std::rethrow_exception(e);
        }
    }
    say("sent");

    wait_for_stop(stop, -1);
    stopping = true;
    return 0;
}

// ---- publish: numbered messages from one or more participants ---------------------------

struct PublishOptions {
    uint32_t domain = 0;
    std::string topic;
    std::string name = "test_peer";
    int participants = 1;
    std::string source_hex;
    bool source_given = false;           // else each participant's own name
    std::string dests = "test_Service";  // a comma list, used in turn
    std::string kind = "command";
    std::vector<size_t> sizes{16};
    uint64_t count = 1;
    size_t readers = 1;
    double rate = 0;  // messages per second per participant; 0: as fast as the bus takes them
    int linger_ms = -1;
    bool log = false;
};

void add_publish_options(CLI::App& app, PublishOptions& o) {
    app.add_option("--domain", o.domain)->required();
    app.add_option("--topic", o.topic)->required();
    app.add_option("--name", o.name, "participant name (a prefix when --participants > 1)");
    app.add_option("--participants", o.participants)->check(CLI::Range(1, 100));
    app.add_option("--source-hex", o.source_hex, "source name as hex bytes, '' for none (default: the name)");
    app.add_option("--dest", o.dests, "destinations (a comma list), used in turn");
    app.add_option("--kind", o.kind);
    app.add_option("--sizes", o.sizes, "payload sizes, used in turn")->delimiter(',');
    app.add_option("--count", o.count, "messages per participant");
    app.add_option("--readers", o.readers, "subscribers to wait for");
    app.add_option("--rate", o.rate, "messages per second per participant (0: full speed)");
    app.add_option("--linger-ms", o.linger_ms,
                   "leave this long after the start, once sent (default: at SIGTERM); 0: once sent");
    app.add_flag("--log", o.log, "print the bus client's log lines");
}

// One participant: joins, waits for `readers` subscribers of its topic, sends message seq
// (0, 1, …) with correlation id seq and payload numbered_payload(seq, size), reports, and
// stays until told to go, so that lost datagrams can still be repaired.
void publish_from(const PublishOptions& o, const std::string& name, Stop& stop, std::atomic<bool>& failed) {
    const auto dests = split(o.dests);
    try {
        Client client(o.domain, name, o.log);
        client.bus().create_pub(o.topic);
        if (!client.bus().wait_for_subscribers(o.topic, o.readers, kMatchTimeout)) {
            say(name + ": no subscriber matched on " + o.topic);
            failed = true;
            return;
        }
        const std::string source = o.source_given ? testsupport::from_hex(o.source_hex) : name;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t seq = 0; seq < o.count; ++seq) {
            const auto payload = testsupport::numbered_payload(seq, o.sizes[seq % o.sizes.size()]);
            client.bus().publish(o.topic, source, dests[seq % dests.size()], o.kind, payload.data(),
                                 payload.size(), std::to_string(seq), "");
            if (o.rate > 0) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>((seq + 1) / o.rate));
            }
        }
        say(name + ": sent " + std::to_string(o.count));
        stop.wait();
    } catch (const std::exception& e) {
        say(name + ": " + e.what());
        failed = true;
    }
}

int run_publish(const PublishOptions& o, const sigset_t& stop) {
    if (o.sizes.empty()) {
        throw std::runtime_error("--sizes needs at least one value");
    }
    Stop stop_all;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < o.participants; ++i) {
        const std::string name = o.participants == 1 ? o.name : o.name + std::to_string(i + 1);
        threads.emplace_back([&o, name, &stop_all, &failed] { publish_from(o, name, stop_all, failed); });
    }
    wait_for_stop(stop, o.linger_ms);
    stop_all.set();
    for (auto& t : threads) {
        t.join();
    }
    say(failed ? "failed" : "done");
    return failed ? 1 : 0;
}

// ---- receive: a subscriber that prints each message -----------------------------------

struct ReceiveOptions {
    uint32_t domain = 0;
    std::string topic;
    std::string name = "test_peer";
    std::string dest = "test_Service";
    bool log = false;
};

int run_receive(const ReceiveOptions& o, const sigset_t& stop) {
    const std::string& name = o.name;
    Client client(o.domain, name, o.log);
    client.bus().create_sub(o.topic,
                            [&name](std::string source, std::string, std::string, std::string correlation_id,
                                    std::string, std::vector<uint8_t>& payload) {
                                say(name + ": got " + correlation_id + " from " +
                                    testsupport::to_hex(source) + " (" + std::to_string(payload.size()) +
                                    " bytes)");
                            },
                            "dest = '" + o.dest + "'", {});
    say(name + ": subscribed to " + o.topic);
    wait_for_stop(stop, -1);
    say("done");
    return 0;
}

// ---- garbage: undecodable samples under the bus's type name -----------------------------

struct GarbageOptions {
    uint32_t domain = 0;
    std::string topic;
    std::string dest = "test_Service";
    int readers = 1;
};

// Each garbage sample is followed by a valid message to `dest` from "garbage_writer" with
// the payload {n, 0xAB}, n counting from 1; then a sentinel, correlation id "end", after
// which nothing more comes. Prints "done N" once all are acknowledged.
int run_garbage(const GarbageOptions& o) {
    testsupport::GarbageWriter writer(o.domain, o.topic);
    if (!writer.wait_for_readers(o.readers, kMatchTimeout)) {
        say("no subscriber matched on " + o.topic);
        return 1;
    }
    uint8_t n = 0;
    for (const auto& sample : testsupport::garbage_samples()) {
        writer.write(sample);
        ++n;
        writer.write(testsupport::serialized_message("garbage_writer", o.dest, "command", {n, 0xAB}));
    }
    writer.write(testsupport::serialized_message("garbage_writer", o.dest, "command", {0xFF}, "end"));
    if (!writer.wait_for_acknowledgments(kMatchTimeout)) {
        say("the subscribers did not acknowledge within 60 s");
        return 1;
    }
    say("done " + std::to_string(n));
    return 0;
}

std::unique_ptr<Varnel> kept_until_exit;

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"The tests' peer process: bus participants that report what they did"};
    app.require_subcommand(1);
    ServicesOptions services;
    add_services_options(*app.add_subcommand("services", "test1_Service … test10_Service for test-main"),
                         services);
    PublishOptions publish;
    auto* publish_cmd = app.add_subcommand("publish", "numbered messages from one or more participants");
    add_publish_options(*publish_cmd, publish);
    ReceiveOptions receive;
    auto* receive_cmd = app.add_subcommand("receive", "a subscriber that prints a line per message");
    receive_cmd->add_option("--domain", receive.domain)->required();
    receive_cmd->add_option("--topic", receive.topic)->required();
    receive_cmd->add_option("--name", receive.name);
    receive_cmd->add_option("--dest", receive.dest, "the filter's destination");
    receive_cmd->add_flag("--log", receive.log, "print the bus client's log lines");
    GarbageOptions garbage;
    auto* garbage_cmd = app.add_subcommand("garbage", "undecodable samples, each followed by a valid one");
    garbage_cmd->add_option("--domain", garbage.domain)->required();
    garbage_cmd->add_option("--topic", garbage.topic)->required();
    garbage_cmd->add_option("--dest", garbage.dest);
    garbage_cmd->add_option("--readers", garbage.readers, "subscribers to wait for");
    uint32_t static_domain = 0;
    auto* static_cmd = app.add_subcommand("static", "a bus client in static storage, left to the exit");
    static_cmd->add_option("--domain", static_domain)->required();
    CLI11_PARSE(app, argc, argv);
    if (auto* opt = publish_cmd->get_option("--source-hex"); opt->count() > 0) {
        publish.source_given = true;
    }

    const sigset_t stop = block_stop_signals();
    try {
        if (app.got_subcommand("services")) {
            return run_services(services, stop);
        }
        if (app.got_subcommand(publish_cmd)) {
            return run_publish(publish, stop);
        }
        if (app.got_subcommand(receive_cmd)) {
            return run_receive(receive, stop);
        }
        if (app.got_subcommand(garbage_cmd)) {
            return run_garbage(garbage);
        }
        kept_until_exit = std::make_unique<Varnel>(static_domain, 3000, "test_peer_static", nullptr);
        kept_until_exit->create_pub("Static");
        say("done");
        return 0;
    } catch (const std::exception& e) {
        say(std::string("error: ") + e.what());
        std::_Exit(1);  // a sending thread may still run
    }
}
