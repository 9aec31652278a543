// varnel-bench-reader: one reader that only counts what arrives, through raw Fast DDS (or
// any bench way), beside which scripts/bench-record puts bus-monitor --record fed by the
// same senders: what one reader can take at all, against what the recorder keeps.
// Beside the ways of varnel-bench, "varnel:rtps" is a Varnel subscription that reads at the
// RTPS layer (Varnel::ReaderKind::Rtps, as bus-monitor's do).
// Prints "ready" once the reader exists and, when SIGINT or SIGTERM ends it,
// "received N first_ns last_ns" (steady clock, first and last arrival).
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Clock.h"
#include "Varnel.h"
#include "bus/Endpoint.h"

namespace {

std::atomic<bool> stop{false};

void on_signal(int) {
    stop.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Counts the messages on one topic through a bench way (a child of scripts/bench-record)."};
    bench::EndpointConfig config;
    config.name = "bench-reader";
    config.in_topic = "Command";
    std::string way = "fastdds";
    app.add_option("--domain", config.domain)->required();
    app.add_option("--name", config.name, "participant name")->capture_default_str();
    app.add_option("--topic", config.in_topic, "topic to count")->capture_default_str();
    app.add_option("--way", way, "a way of varnel-bench (bus/Endpoint.h)")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    config.out_topic = config.in_topic + "_bench_reader_unused";
    try {
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        std::atomic<uint64_t> received{0};
        std::atomic<int64_t> first_ns{0};
        std::atomic<int64_t> last_ns{0};
        const auto count = [&] {
            const int64_t now = bench::now_ns();
            if (received.fetch_add(1) == 0) {
                first_ns.store(now);
            }
            last_ns.store(now);
        };
        {
            std::unique_ptr<bench::Endpoint> endpoint;
            std::unique_ptr<Varnel> bus;
            if (way == "varnel:rtps") {
                bench::open_by_default();
                bus = std::make_unique<Varnel>(config.domain, 3000, config.name, [](const std::string& text) {
                    std::fprintf(stderr, "%s\n", text.c_str());
                });
                bus->create_sub(
                    config.in_topic,
                    MessageInfoHandler([&](std::string, std::string, std::string, std::string, std::string,
                                           std::vector<uint8_t>&, const MessageInfo&) { count(); }),
                    "", {}, Varnel::ReaderKind::Rtps);
            } else {
                endpoint = bench::make_endpoint(bench::way_named(way), config,
                                                [&](const uint8_t*, size_t) { count(); });
            }
            std::puts("ready");
            std::fflush(stdout);
            while (!stop.load()) {
                ::usleep(20000);
            }
        }
        std::printf("received %llu %lld %lld\n", static_cast<unsigned long long>(received.load()),
                    static_cast<long long>(first_ns.load()), static_cast<long long>(last_ns.load()));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnel-bench-reader: %s\n", e.what());
        return 1;
    }
}
