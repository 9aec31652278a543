#include "BusBench.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "BenchKeystore.h"
#include "Child.h"
#include "Clock.h"
#include "Endpoint.h"

namespace bench {

namespace {

// Payload layout. Ping: bytes 0–7 the sender's clock just before publish, 8–15 zero.
// Pong: 0–7 the echo's clock just before publish, 8–15 the ping's stamp.
// Stream: 0–7 the sequence number from 0, 8–15 kMore, or in the last message the
// stream's length.
constexpr size_t kHeaderBytes = 16;
// Large messages get longer: 16 MiB over UDP takes a few hundred ms when repairs run.
std::chrono::milliseconds pong_timeout(size_t size) {
    return std::chrono::milliseconds(2000 + static_cast<int64_t>(size / (1 << 20)) * 250);
}
constexpr auto kStreamTimeout = std::chrono::seconds(60);
constexpr size_t kLostInARow = 3;  // a way whose pings go unanswered this often is given up
constexpr uint64_t kMore = ~uint64_t{0};

// memcpy because a payload pointer need not be aligned for a uint64_t. The bytes stay in host
// order, which suits two processes on the same machine.
uint64_t read_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void write_u64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Way names carry ':' and '='; topic names keep to letters, digits and '_'.
std::string topic(const std::string& prefix, const std::string& way, const char* leg) {
    // With prefix "bench_42_", way "fastdds:hb=5" and leg "ping" this gives
    // "bench_42_fastdds_hb_5_ping".
    std::string name = prefix + way + "_" + leg;
    for (char& c : name) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

// The two ends of a way: the names and topics that the keystore grants and the endpoints use.
EndpointConfig end_config(const char* role, const std::string& way, uint32_t domain,
                          const std::string& prefix, const std::string& keystore) {
    // Any role but "ping" gets the echo side. The topics are crossed over, so what one end
    // publishes is what the other subscribes to.
    const bool ping = std::strcmp(role, "ping") == 0;
    EndpointConfig config;
    config.domain = domain;
    // The keystore identity is granted under this same name, so parent and echo process must both
    // build it here or a secured way finds no identity.
    config.name = std::string("bench_") + role + "_" + way;
    config.out_topic = topic(prefix, way, ping ? "ping" : "pong");
    config.in_topic = topic(prefix, way, ping ? "pong" : "ping");
    config.keystore = keystore;
    return config;
}

// What the echo process said about one stream.
struct StreamReport {
    uint64_t received = 0;
    bool in_order = false;
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    int64_t cpu_ns = 0;  // the echo process's, first to last message
};

// Lines from the echo process, for the stream figures it reports.
class EchoMailbox {
public:
    void on_line(const std::string& line) {
        std::istringstream in(line);
        std::string tag, way;
        StreamReport r;
        int in_order = 0;
        if (!(in >> tag >> way >> r.received >> in_order >> r.first_ns >> r.last_ns >> r.cpu_ns) ||
            tag != "stream") {
            if (line != "echo ready") {
                const std::string out = "varnel-bench echo: " + line + "\n";
                std::fwrite(out.data(), 1, out.size(), stderr);
            }
            return;
        }
        r.in_order = in_order != 0;
        std::lock_guard<std::mutex> lock(mutex_);
        reports_[way] = r;
        changed_.notify_all();
    }

    bool take(const std::string& way, StreamReport& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so a report that arrived before the call is
        // returned at once.
        if (!changed_.wait_for(lock, kStreamTimeout, [&] { return reports_.count(way) != 0; })) {
            return false;
        }
        out = reports_[way];
        // Removed so that the next turn on this way waits for its own report instead of reading
        // this one again.
        reports_.erase(way);
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, StreamReport> reports_;
};

// The measuring side of one way: pings one at a time and times the pongs; streams.
class Pinger {
public:
    Pinger(const Way& way, uint32_t domain, const std::string& prefix, const std::string& keystore)
        : way_(way.name) {
        const EndpointConfig config = end_config("ping", way.name, domain, prefix, keystore);
        // The callback may run on a delivery thread as soon as the endpoint exists. The mutex and
        // the answer fields are declared before endpoint_, so they are already constructed by
        // then.
        endpoint_ =
            make_endpoint(way, config, [this](const uint8_t* data, size_t size) { on_pong(data, size); });
    }

    const std::string& way() const { return way_; }

    // Pings every 100 ms until a pong comes back: both directions are matched then.
    void connect(std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Pings sent before the two ends have found each other go unanswered and simply time
            // out. Only a pong to the current ping counts, so success also means a round trip
            // under 100 ms.
            if (ping(kHeaderBytes, std::chrono::milliseconds(100))) {
                return;
            }
        }
        throw std::runtime_error("varnel-bench: no pong on '" + way_ + "' from the echo process within " +
                                 std::to_string(timeout.count()) + " s");
    }

    // `count` pings of `size` bytes, `period_ns` apart (0: each right after the last pong).
    void measure(size_t size, size_t count, int64_t period_ns, LatencyCell& cell,
                 std::vector<double>& one_way, std::vector<double>& rtt) {
        const int64_t cpu0 = process_cpu_ns();
        const int64_t wall0 = now_ns();
        int64_t next = wall0;
        size_t lost_in_a_row = 0;
        for (size_t i = 0; i < count; ++i) {
            if (period_ns > 0) {
                next += period_ns;
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - now_ns()));
            }
            if (answered(size, lost_in_a_row)) {
                one_way.push_back(ns_to_us(one_way_ns_));
                rtt.push_back(ns_to_us(rtt_ns_));
            } else {
                ++cell.lost;
            }
        }
        cell.cpu_ns += process_cpu_ns() - cpu0;
        cell.wall_ns += now_ns() - wall0;
    }

    // Untimed pings that bring caches, buffers and the history up to the size.
    void warm_up(size_t size, size_t count) {
        size_t lost_in_a_row = 0;
        for (size_t i = 0; i < count; ++i) {
            answered(size, lost_in_a_row);
        }
    }

    // Publishes `size`-byte messages as fast as publish returns for `seconds`; returns how many.
    uint64_t stream(double seconds, size_t size, int64_t& cpu_ns) {
        const int64_t cpu0 = process_cpu_ns();
        const int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
        uint64_t seq = 0;
        for (bool last = false; !last; ++seq) {
            last = (seq % 64 == 0 && now_ns() >= end);
            uint8_t* data = endpoint_->buffer(size);
            write_u64(data, seq);
            write_u64(data + 8, last ? seq + 1 : kMore);
            endpoint_->send(size);
        }
        cpu_ns = process_cpu_ns() - cpu0;
        return seq;
    }

private:
    // One ping; throws once kLostInARow in a row went unanswered: the echo's end of the way is
    // gone or stuck, and waiting out the rest would take a timeout a ping.
    bool answered(size_t size, size_t& lost_in_a_row) {
        if (ping(size, pong_timeout(size))) {
            lost_in_a_row = 0;
            return true;
        }
        if (++lost_in_a_row == kLostInARow) {
            throw std::runtime_error("no pong to " + std::to_string(kLostInARow) + " pings in a row, " +
                                     std::to_string(pong_timeout(size).count()) + " ms each");
        }
        return false;
    }

    bool ping(size_t size, std::chrono::milliseconds timeout) {
        uint8_t* data = endpoint_->buffer(size);
        // The buffer is reused and may still hold a stream's second word; 0 is what makes the echo
        // answer.
        write_u64(data + 8, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        answered_ = false;
        // Taken after buffer(), so that growing the payload is not timed. The same value serves as
        // the ping's identity, which the pong brings back.
        const int64_t t0 = now_ns();
        expected_ = t0;
        write_u64(data, static_cast<uint64_t>(t0));
        // Released during the send, because the pong can arrive on the delivery thread before send
        // returns, and on_pong needs this mutex.
        lock.unlock();
        endpoint_->send(size);
        lock.lock();
        // A pong that came in before this wait has already set answered_, and the predicate sees
        // it without sleeping.
        return answered_cv_.wait_for(lock, timeout, [this] { return answered_; });
    }

    void on_pong(const uint8_t* data, size_t size) {
        // Read before taking the lock, so that waiting for the mutex does not count as latency.
        const int64_t now = now_ns();
        if (size < kHeaderBytes) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A late pong of an earlier, timed-out ping is not this ping's answer.
        if (answered_ || static_cast<int64_t>(read_u64(data + 8)) != expected_) {
            return;
        }
        // Subtracts a stamp made in the echo process, so both processes must read the same clock.
        // With a ping stamped 1000, its pong stamped 1600 and arrival at 2100 ns, one way is 500
        // and the round trip 1100.
        one_way_ns_ = now - static_cast<int64_t>(read_u64(data));
        rtt_ns_ = now - expected_;
        // Set last, under the lock, so that the waiting ping sees both figures complete. It also
        // makes a duplicate of this pong fall out at the check above.
        answered_ = true;
        answered_cv_.notify_one();
    }

    std::string way_;
    std::mutex mutex_;
    std::condition_variable answered_cv_;
    bool answered_ = false;
    int64_t expected_ = -1;
    int64_t one_way_ns_ = 0;
    int64_t rtt_ns_ = 0;
    std::unique_ptr<Endpoint> endpoint_;  // last: its delivery thread stops before the rest goes
};

}  // namespace

double LatencyCell::cpu_us_per_message() const {
    const size_t n = one_way.count + lost;
    return n > 0 ? ns_to_us(cpu_ns) / static_cast<double>(n) : 0;
}

double LatencyCell::cpu_share() const {
    return wall_ns > 0 ? static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
}

namespace {

// Takes the samples by value, so the caller's round-trip times are not halved.
Summary halved(std::vector<double> rtt) {
    for (double& v : rtt) {
        v /= 2;
    }
    return summarize(std::move(rtt));
}

// Keeps the order of first appearance: {a, b} and {b, c} give {a, b, c}. A way used in several
// parts of the plan thus gets one pinger and one echo.
std::vector<std::string> union_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out = a;
    for (const auto& x : b) {
        if (std::find(out.begin(), out.end(), x) == out.end()) {
            out.push_back(x);
        }
    }
    return out;
}

// run_echo's side gets the names as one argument separated by commas, so a way name must not
// contain one.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& x : items) {
        out += (out.empty() ? "" : ",") + x;
    }
    return out;
}

std::string size_text(size_t size);

// A way whose writer fails in one cell (Fast DDS gave up on a write) becomes a note and is left
// out of the later latency cells, instead of ending the whole part.
void measure_latency(const BusPlan& plan, std::map<std::string, std::unique_ptr<Pinger>>& pingers,
                     BusFigures& out) {
    std::set<std::string> failed;
    auto attempt = [&](const std::string& way, size_t size, const char* mode, const auto& body) {
        if (failed.count(way) != 0) {
            return false;
        }
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            failed.insert(way);
            out.notes.push_back("latency on '" + way + "' at " + size_text(size) + " " + mode + ": " +
                                e.what() + "; the way's later latency cells were left out");
            return false;
        }
    };
    struct Mode {
        const char* name;
        const std::vector<std::string>& ways;
        size_t count;
        int64_t period_ns;
        size_t warm_up;
    };
    const Mode modes[] = {
        {"b2b", plan.latency_ways, plan.back_to_back, 0, 200},
        {"100Hz", plan.paced_ways, plan.paced, static_cast<int64_t>(1e9 / plan.rate_hz), 5}};
    const Mode large[] = {{"b2b", plan.large_ways, plan.large_count, 0, 3}};
    std::vector<std::pair<size_t, const Mode*>> plan_cells;
    for (const size_t size : plan.sizes) {
        for (const Mode& mode : modes) {
            plan_cells.emplace_back(size, &mode);
        }
    }
    for (const size_t size : plan.large_sizes) {
        plan_cells.emplace_back(size, &large[0]);
    }
    for (const auto& [size, mode_ptr] : plan_cells) {
        const Mode& mode = *mode_ptr;
        if (size < kHeaderBytes) {
            throw std::runtime_error("varnel-bench: a latency payload needs at least 16 bytes");
        }
        {
            const size_t ways = mode.ways.size();
            if (mode.count == 0 || ways == 0) {
                continue;
            }
            std::vector<LatencyCell> cell(ways);
            std::vector<std::vector<double>> one_way(ways), rtt(ways);
            std::vector<bool> measured(ways, false);
            for (size_t w = 0; w < ways; ++w) {
                measured[w] = attempt(mode.ways[w], size, mode.name,
                                      [&] { pingers.at(mode.ways[w])->warm_up(size, mode.warm_up); });
            }
            // Secured ways take their turns after the open ones: a secured participant's work
            // goes on after its turn, and counted in the turns of the open ways it cost one of
            // them 3 % of a core at 100 Hz.
            std::vector<std::vector<size_t>> groups(2);
            for (size_t w = 0; w < ways; ++w) {
                groups[way_named(mode.ways[w]).secured ? 1 : 0].push_back(w);
            }
            const size_t rounds = std::max<size_t>(1, std::min(plan.rounds, mode.count));
            for (const auto& group : groups) {
                for (size_t r = 0; r < rounds; ++r) {
                    const size_t share = mode.count / rounds + (r < mode.count % rounds ? 1 : 0);
                    for (size_t k = 0; k < group.size(); ++k) {
                        // ABBA order: no way always follows the same other way's traffic.
                        const size_t w = group[r % 2 == 0 ? k : group.size() - 1 - k];
                        measured[w] = attempt(mode.ways[w], size, mode.name, [&] {
                            pingers.at(mode.ways[w])
                                ->measure(size, share, mode.period_ns, cell[w], one_way[w], rtt[w]);
                        });
                    }
                }
            }
            for (size_t w = 0; w < ways; ++w) {
                if (!measured[w]) {
                    continue;
                }
                cell[w].way = mode.ways[w];
                cell[w].size = size;
                cell[w].mode = mode.name;
                cell[w].one_way = summarize(one_way[w]);
                cell[w].half_rtt = halved(rtt[w]);
                cell[w].one_way_samples = std::move(one_way[w]);
                out.latency.push_back(std::move(cell[w]));
            }
        }
    }
}

// Only whole multiples of 1024 become KiB: 4096 gives "4 KiB", 1500 gives "1500 B" and 16 MiB
// gives "16384 KiB".
std::string size_text(size_t size) {
    return size % 1024 == 0 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B";
}

// A stream that does not end (its last message never reaches the echo) becomes a figure
// that says so instead of ending the whole part: its pinger goes, so that the repairs of its
// writer stop loading the others, and the way's later streams are left out.
void measure_streams(const BusPlan& plan, std::map<std::string, std::unique_ptr<Pinger>>& pingers,
                     EchoMailbox& mailbox, BusFigures& out) {
    std::set<std::string> stalled;
    for (const size_t size : plan.stream_seconds > 0 ? plan.stream_sizes : std::vector<size_t>{}) {
        if (size < kHeaderBytes) {
            throw std::runtime_error("varnel-bench: a stream payload needs at least 16 bytes");
        }
        const size_t ways = plan.stream_ways.size();
        std::vector<StreamFigure> f(ways);
        std::vector<double> seconds(ways, 0);
        std::vector<int64_t> sender_cpu_ns(ways, 0), receiver_cpu_ns(ways, 0);
        const double half = plan.stream_seconds / 2;
        std::vector<bool> measured(ways, false);
        for (int turn = 0; turn < 2 && half > 0; ++turn) {
            for (size_t k = 0; k < ways; ++k) {
                const size_t w = turn == 0 ? k : ways - 1 - k;
                const std::string& way = plan.stream_ways[w];
                if (stalled.count(way) != 0) {
                    continue;
                }
                measured[w] = true;
                int64_t sender_cpu = 0;
                const uint64_t sent = pingers.at(way)->stream(half, size, sender_cpu);
                f[w].sent += sent;
                sender_cpu_ns[w] += sender_cpu;
                StreamReport r;
                if (!mailbox.take(way, r)) {
                    f[w].ended = false;
                    stalled.insert(way);
                    pingers.erase(way);
                    out.notes.push_back("stream on '" + way + "' at " + size_text(size) +
                                        ": the echo process saw no end of it within 60 s (" +
                                        std::to_string(sent) + " sent in that turn); the way's later " +
                                        "streams were left out");
                    continue;
                }
                f[w].received += r.received;
                receiver_cpu_ns[w] += r.cpu_ns;
                f[w].in_order = f[w].in_order && r.in_order;
                seconds[w] += static_cast<double>(r.last_ns - r.first_ns) / 1e9;
            }
        }
        for (size_t w = 0; w < ways; ++w) {
            if (!measured[w]) {
                continue;
            }
            f[w].way = plan.stream_ways[w];
            f[w].size = size;
            if (f[w].sent > 0) {
                f[w].sender_cpu_us = ns_to_us(sender_cpu_ns[w]) / static_cast<double>(f[w].sent);
                f[w].receiver_cpu_us = ns_to_us(receiver_cpu_ns[w]) / static_cast<double>(f[w].sent);
            }
            f[w].per_second = f[w].ended && seconds[w] > 0
                                  ? static_cast<double>(f[w].received - 2) / seconds[w]
                                  : std::numeric_limits<double>::quiet_NaN();
            out.streams.push_back(f[w]);
        }
    }
}

}  // namespace

BusFigures measure_bus(const BusPlan& plan, uint32_t domain, const std::string& program) {
    const std::string prefix = "bench_" + std::to_string(::getpid()) + "_";
    const auto ways =
        union_of(union_of(union_of(plan.latency_ways, plan.paced_ways), plan.large_ways), plan.stream_ways);
    std::vector<std::string> echo_args = {"echo",   "--domain",  std::to_string(domain), "--prefix", prefix,
                                          "--ways", joined(ways)};
    // Secured ways join with identities from a keystore of this run's own, made before the
    // echo process starts and removed after it ends.
    std::unique_ptr<BenchKeystore> keys;
    for (const auto& name : ways) {
        if (way_named(name).secured) {
            if (!keys) {
                keys = std::make_unique<BenchKeystore>();
                echo_args.insert(echo_args.end(), {"--keystore", keys->dir()});
            }
            keys->grant(end_config("ping", name, domain, prefix, keys->dir()));
            keys->grant(end_config("echo", name, domain, prefix, keys->dir()));
        }
    }
    const std::string keystore = keys ? keys->dir() : "";
    EchoMailbox mailbox;
    Child echo(program, echo_args, [&mailbox](const std::string& line, int64_t) { mailbox.on_line(line); });
    std::map<std::string, std::unique_ptr<Pinger>> pingers;
    for (const auto& name : ways) {
        pingers[name] = std::make_unique<Pinger>(way_named(name), domain, prefix, keystore);
    }
    for (auto& [name, p] : pingers) {
        p->connect(std::chrono::seconds(20));
    }
    BusFigures figures;
    measure_latency(plan, pingers, figures);
    // An echo process that ended (its last lines are printed) answers no stream either.
    if (echo.running()) {
        measure_streams(plan, pingers, mailbox, figures);
    } else {
        figures.notes.push_back("the echo process ended during the latency cells (exit status " +
                                std::to_string(echo.wait_exit(std::chrono::seconds(1))) +
                                "), so no stream was measured");
    }
    pingers.clear();
    echo.stop();
    return figures;
}

int run_echo(uint32_t domain, const std::string& prefix, const std::vector<std::string>& ways,
             const std::string& keystore) {
    open_by_default();
    // Signals wait for sigwait below; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    struct Echo {
        std::string way;
        std::atomic<Endpoint*> ready{nullptr};
        // Stream accounting; one delivery at a time per way, so no lock.
        uint64_t received = 0;
        uint64_t expected = 0;
        bool in_order = true;
        int64_t first_ns = 0;
        int64_t first_cpu_ns = 0;
        std::unique_ptr<Endpoint> endpoint;

        void on_message(const uint8_t* data, size_t size) {
            const int64_t now = now_ns();
            Endpoint* out = ready.load();
            if (out == nullptr || size < kHeaderBytes) {
                return;  // still being set up; the pinger asks again
            }
            const uint64_t length = read_u64(data + 8);
            if (length == 0) {
                uint8_t* pong = out->buffer(size);
                std::memcpy(pong + 8, data, 8);
                write_u64(pong, static_cast<uint64_t>(now_ns()));
                out->send(size);
                return;
            }
            const uint64_t seq = read_u64(data);
            if (seq == 0) {
                received = 0;
                expected = 0;
                in_order = true;
                first_ns = now;
                first_cpu_ns = process_cpu_ns();
            }
            ++received;
            in_order = in_order && seq == expected;
            expected = seq + 1;
            if (length != kMore) {
                const std::string line = "stream " + way + " " + std::to_string(received) + " " +
                                         (in_order ? "1 " : "0 ") + std::to_string(first_ns) + " " +
                                         std::to_string(now) + " " +
                                         std::to_string(process_cpu_ns() - first_cpu_ns) + "\n";
                (void)!::write(STDOUT_FILENO, line.data(), line.size());
            }
        }
    };
    std::vector<std::unique_ptr<Echo>> echoes;
    for (const auto& name : ways) {
        auto echo = std::make_unique<Echo>();
        echo->way = name;
        const EndpointConfig config = end_config("echo", name, domain, prefix, keystore);
        Echo* e = echo.get();
        echo->endpoint = make_endpoint(way_named(name), config,
                                       [e](const uint8_t* data, size_t size) { e->on_message(data, size); });
        echo->ready = echo->endpoint.get();
        echoes.push_back(std::move(echo));
    }
    const char ready_line[] = "echo ready\n";
    (void)!::write(STDOUT_FILENO, ready_line, sizeof ready_line - 1);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    for (auto& e : echoes) {
        e->ready = nullptr;
    }
    echoes.clear();
    return 0;
}

}  // namespace bench
