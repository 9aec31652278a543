// Ten test services on the bus, for driving test-main from the tests.
//
// Opens one Varnel participant per service ("test1_Service" … "test10_Service"),
// waits until each one's writers have matched the node ("AD_Hardware_Service"), then
// sends and prints "peer: sent". It stays on the bus (so reliable delivery can finish)
// until SIGTERM or SIGINT.
//
//   --tag TEXT        unique text in every payload and telemetry source (required)
//   --domain N        DDS domain (0, where test-main lives)
//   --dest NAME       destination of everything sent (test_Service)
//   --services LIST   service numbers to run, e.g. 2,3,4 (all ten)
//   --rounds N        commands per service; round r of service k carries "TAG/k/r" (1)
//   --decoy LIST      before each message, the same message to each of these destinations,
//                     commands carrying "decoy/TAG/k" and telemetry from source "TAG_decoy"
//   --telemetry LIST  payload sizes of telemetry sent by the first service, source TAG (none)
//   --repeat N        send the telemetry list N times (1)
//   --stall           add a participant that subscribes to the node's commands and never
//                     returns from its handler, so that the node's sends pile up
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Varnel.h"

namespace {

const std::string kNode = "'AD_Hardware_Service'";

void say(const std::string& text) {
    const std::string line = "peer: " + text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
        items.push_back(list.substr(start, comma - start));
    }
    items.push_back(list.substr(start));
    return items;
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    for (const auto& item : split(list)) {
        out.push_back(std::stoi(item));
    }
    return out;
}

struct Options {
    std::string tag;
    uint32_t domain = 0;
    std::string dest = "test_Service";
    std::vector<int> services = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    int rounds = 1;
    std::vector<std::string> decoys;
    std::vector<int> telemetry;
    int repeat = 1;
    bool stall = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--stall") {
            o.stall = true;
            continue;
        }
        if (i + 1 >= argc) {
            throw std::runtime_error("option " + arg + " needs a value");
        }
        const std::string value = argv[++i];
        if (arg == "--tag") {
            o.tag = value;
        } else if (arg == "--domain") {
            o.domain = static_cast<uint32_t>(std::stoul(value));
        } else if (arg == "--dest") {
            o.dest = value;
        } else if (arg == "--services") {
            o.services = numbers(value);
        } else if (arg == "--rounds") {
            o.rounds = std::stoi(value);
        } else if (arg == "--decoy") {
            o.decoys = split(value);
        } else if (arg == "--telemetry") {
            o.telemetry = numbers(value);
        } else if (arg == "--repeat") {
            o.repeat = std::stoi(value);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (o.tag.empty()) {
        throw std::runtime_error("--tag is required");
    }
    return o;
}

// Waits for the client's log line that says a writer (or reader) met the node.
class MatchWatch {
public:
    explicit MatchWatch(std::string prefix) : prefix_(std::move(prefix)) {}
    LogHandler handler() {
        return [this](const std::string& text) {
            // The node is named once discovery knows it, or shown by its GUID before that.
            if (text.rfind(prefix_, 0) == 0) {
                const std::string who = text.substr(prefix_.size());
                if (who == kNode || who.find('\'') == std::string::npos) {
                    matched_ = true;
                }
            }
        };
    }
    bool matched() const { return matched_; }

private:
    std::string prefix_;
    std::atomic<bool> matched_{false};
};

struct Service {
    int number;
    std::string name;
    std::unique_ptr<MatchWatch> command_match;
    std::unique_ptr<MatchWatch> telemetry_match;
    std::unique_ptr<Varnel> client;
};

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

void send(Varnel& client, const std::string& topic, const std::string& source, const std::string& dest,
          const std::vector<uint8_t>& payload) {
    client.publish(topic, source, dest, topic == "Command" ? "command" : "telemetry", payload.data(),
                   payload.size(), "", "");
}

std::atomic<bool> g_stopping{false};

}  // namespace

int main(int argc, char** argv) {
    // Every thread inherits the mask, so only sigwait below sees the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        const Options o = parse(argc, argv);
        std::vector<Service> services;
        for (int k : o.services) {
            Service s;
            s.number = k;
            s.name = "test" + std::to_string(k) + "_Service";
            s.command_match =
                std::make_unique<MatchWatch>("Varnel: publisher on 'Command' matched a subscriber of ");
            s.telemetry_match =
                std::make_unique<MatchWatch>("Varnel: publisher on 'Telemetry' matched a subscriber of ");
            MatchWatch* cmd = s.command_match.get();
            MatchWatch* tlm = s.telemetry_match.get();
            auto log = [h1 = cmd->handler(), h2 = tlm->handler()](const std::string& text) {
                h1(text);
                h2(text);
            };
            s.client = std::make_unique<Varnel>(o.domain, 3000, s.name, log);
            s.client->create_pub("Command");
            services.push_back(std::move(s));
        }
        const bool sends_telemetry = !o.telemetry.empty() && !services.empty();
        if (sends_telemetry) {
            services.front().client->create_pub("Telemetry");
        }

        std::unique_ptr<MatchWatch> stall_match;
        std::unique_ptr<Varnel> staller;
        if (o.stall) {
            stall_match =
                std::make_unique<MatchWatch>("Varnel: subscription on 'Command' matched a publisher of ");
            staller = std::make_unique<Varnel>(o.domain, 3000, "stall_Service", stall_match->handler());
            staller->create_sub(
                "Command",
                [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {
                    while (!g_stopping) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                },
                "dest = 'test_Service'", {});
        }

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto all_matched = [&] {
            for (const auto& s : services) {
                if (!s.command_match->matched()) {
                    return false;
                }
            }
            if (sends_telemetry && !services.front().telemetry_match->matched()) {
                return false;
            }
            return !stall_match || stall_match->matched();
        };
        while (!all_matched()) {
            if (std::chrono::steady_clock::now() > deadline) {
                say("the node did not show up within 30 s");
                return 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        say("ready");

        // Telemetry goes out on a thread of its own, alongside the commands, so that the
        // node's two handlers are busy at the same time.
        std::thread telemetry;
        if (sends_telemetry) {
            telemetry = std::thread([&o, &client = *services.front().client] {
                try {
                    for (int n = 0; n < o.repeat; ++n) {
                        for (size_t i = 0; i < o.telemetry.size(); ++i) {
                            const std::vector<uint8_t> payload(static_cast<size_t>(o.telemetry[i]),
                                                               static_cast<uint8_t>(i));
                            for (const auto& decoy : o.decoys) {
                                send(client, "Telemetry", o.tag + "_decoy", decoy, payload);
                            }
                            send(client, "Telemetry", o.tag, o.dest, payload);
                        }
                    }
                } catch (const std::exception& e) {
                    say(std::string("error: ") + e.what());
                    std::_Exit(1);
                }
            });
        }
        for (int r = 1; r <= o.rounds; ++r) {
            for (auto& s : services) {
                for (const auto& decoy : o.decoys) {
                    send(*s.client, "Command", s.name, decoy,
                         bytes("decoy/" + o.tag + "/" + std::to_string(s.number)));
                }
                send(*s.client, "Command", s.name, o.dest,
                     bytes(o.tag + "/" + std::to_string(s.number) + "/" + std::to_string(r)));
            }
        }
        if (telemetry.joinable()) {
            telemetry.join();
        }
        say("sent");

        int sig = 0;
        sigwait(&stop_signals, &sig);
        g_stopping = true;
        return 0;
    } catch (const std::exception& e) {
        say(std::string("error: ") + e.what());
        std::_Exit(1);  // the telemetry thread may still run
    }
}
