#include "NodeBench.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "Child.h"
#include "Clock.h"

namespace bench {

namespace {

const std::string kSendPrefix = "第 ";
const std::string kReportTitle = "总结构体数据汇总";
const std::string kSlotMark = "数据";
constexpr auto kStartTimeout = std::chrono::seconds(20);

// test-main and test-services on the transports the comparison assumes, whatever
// the caller's shell says: host scope, no discovery server, no XML profile but ours.
std::map<std::string, std::string> bus_env(const NodePrograms& programs) {
    return {{"VARNEL_SCOPE", "host"},
            {"FASTRTPS_DEFAULT_PROFILES_FILE", programs.profile},
            {"ROS_DISCOVERY_SERVER", ""}};
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Four payload bytes of this run only, as the node prints them: a report that shows
// any other bytes came from someone else's peer on domain 0.
std::string own_payload_hex() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    char hex[16];
    std::snprintf(hex, sizeof hex, "B7 %02X %02X %02X", (pid >> 16) & 0xFF, (pid >> 8) & 0xFF, pid & 0xFF);
    return hex;
}

std::string describe(const std::deque<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += "\n  " + l;
    }
    return out;
}

// test-main, its output read as it comes: send lines, reports and their slot lines.
class NodeWatch {
public:
    explicit NodeWatch(const NodePrograms& programs, std::string payload_hex = "")
        : payload_hex_(std::move(payload_hex)),
          child_(
              programs.test_main, {}, [this](const std::string& l, int64_t t) { on_line(l, t); },
              bus_env(programs)) {}

    int64_t start_ns() const { return child_.start_ns(); }
    testsupport::Process::Memory memory() const { return child_.memory(); }

    // Waits for the first send line and returns its arrival time.
    int64_t wait_first_send() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kStartTimeout, [this] { return !send_times_.empty(); }) ||
            send_times_.empty()) {
            throw std::runtime_error("varnel-bench: test-main printed no send line within 20 s:" +
                                     describe(tail_));
        }
        return send_times_.front();
    }

    // Waits for the first report and returns its arrival time.
    int64_t wait_first_report() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, kStartTimeout, [this] { return first_report_ns_ >= 0; }) ||
            first_report_ns_ < 0) {
            throw std::runtime_error("varnel-bench: test-main printed no report within 20 s:" +
                                     describe(tail_));
        }
        return first_report_ns_;
    }

    std::vector<int64_t> send_times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return send_times_;
    }
    bool numbering_ok() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbering_ok_;
    }

    struct Window {
        uint64_t reports = 0;
        int64_t first_ns = -1;
        int64_t last_ns = -1;
        bool foreign = false;
    };
    void begin_window() {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = Window{};
    }
    Window window() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return window_;
    }
    // Waits until the window holds `reports`, or no report came for `stall`.
    Window wait_reports(uint64_t reports, std::chrono::milliseconds stall) {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = window_.reports;
        while (window_.reports < reports) {
            changed_.wait_for(lock, stall, [&] { return window_.reports != seen; });
            if (window_.reports == seen) {
                break;
            }
            seen = window_.reports;
        }
        return window_;
    }
    std::string tail() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return describe(tail_);
    }

private:
    void on_line(const std::string& line, int64_t t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (starts_with(line, kSendPrefix)) {
            const uint64_t n = std::strtoull(line.c_str() + kSendPrefix.size(), nullptr, 10);
            numbering_ok_ = numbering_ok_ && n == last_send_ + 1;
            last_send_ = n;
            send_times_.push_back(t);
        } else if (line.find(kReportTitle) != std::string::npos) {
            if (first_report_ns_ < 0) {
                first_report_ns_ = t;
            }
            ++window_.reports;
            window_.first_ns = window_.first_ns < 0 ? t : window_.first_ns;
            window_.last_ns = t;
        } else if (starts_with(line, "Test") && line.find(kSlotMark) != std::string::npos) {
            const size_t bytes = line.find("]: ");
            if (!payload_hex_.empty() &&
                (bytes == std::string::npos || line.substr(bytes + 3) != payload_hex_)) {
                window_.foreign = true;
            }
        } else if (!line.empty() && line.find_first_not_of('=') != std::string::npos) {
            tail_.push_back(line);
            if (tail_.size() > 10) {
                tail_.pop_front();
            }
        }
        changed_.notify_all();
    }

    std::string payload_hex_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int64_t> send_times_;
    uint64_t last_send_ = 0;
    bool numbering_ok_ = true;
    int64_t first_report_ns_ = -1;
    Window window_;
    std::deque<std::string> tail_;
    Child child_;  // last: its reader thread calls on_line until it is gone
};

// Arrival times of the sleep loop's "tick N" lines.
class TickWatch {
public:
    explicit TickWatch(const NodePrograms& programs)
        : child_(programs.bench, {"sleep-loop"}, [this](const std::string& l, int64_t t) { on_line(l, t); }) {
    }
    std::vector<int64_t> times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    void on_line(const std::string& line, int64_t t) {
        if (starts_with(line, "tick ")) {
            std::lock_guard<std::mutex> lock(mutex_);
            times_.push_back(t);
        }
    }
    mutable std::mutex mutex_;
    std::vector<int64_t> times_;
    Child child_;
};

// Periods in ms between arrivals from `skip_ns` after the first one on.
std::vector<double> periods_ms(const std::vector<int64_t>& times, int64_t skip_ns) {
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i) {
        if (times[i - 1] - times.front() >= skip_ns) {
            out.push_back(ns_to_ms(times[i] - times[i - 1]));
        }
    }
    return out;
}

// Keeps the last lines of a helper program for the error message if it fails.
struct Tail {
    std::mutex mutex;
    std::deque<std::string> lines;
    Child::LineHandler handler() {
        return [this](const std::string& line, int64_t) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
            if (lines.size() > 10) {
                lines.pop_front();
            }
        };
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex);
        return describe(lines);
    }
};

std::string services_name() {
    return "bench_services_" + std::to_string(::getpid());
}

LoadRun load_run(const NodePrograms& programs, NodeWatch& node, uint64_t rounds, const std::string& hex) {
    node.begin_window();
    Tail services_out;
    Child services(programs.test_services,
                   {"--name", services_name(), "--rate", "100000", "--count", std::to_string(rounds),
                    "--bytes", hex, "--wait", "20", "--quiet"},
                   services_out.handler(), bus_env(programs));
    node.wait_reports(rounds, std::chrono::seconds(15));
    // test-services ends once its last command is acknowledged; after a stall it may not.
    const int status = services.wait_exit(std::chrono::seconds(10));
    services.stop();  // and reads its output to the end
    // A node that lags behind still holds acknowledged commands in its reader: wait until its
    // reports stop, so that late ones count here rather than in the next run.
    node.wait_reports(rounds, std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const NodeWatch::Window w = node.window();
    LoadRun run;
    run.rounds = rounds;
    run.reports = w.reports;
    run.foreign = w.foreign;
    if (w.reports > 1 && w.last_ns > w.first_ns) {
        run.per_second =
            10.0 * static_cast<double>(w.reports - 1) / (static_cast<double>(w.last_ns - w.first_ns) / 1e9);
    }
    const auto memory = node.memory();
    run.rss_kib = memory.rss_kib;
    run.anon_kib = memory.anon_kib;
    run.shmem_kib = memory.shmem_kib;
    if (status < 0) {
        run.problem = "the node stopped reporting for 15 s and test-services was still sending";
    } else if (status != 0) {
        run.problem = "test-services ended with status " + std::to_string(status) + ":" + services_out.text();
    }
    return run;
}

}  // namespace

bool wait_for_quiet_domain0(double timeout_s) {
    const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_s * 1e9);
    for (;;) {
        if (processes_named("test-main").empty() && processes_named("test-services").empty()) {
            return true;
        }
        if (now_ns() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

PeriodFigures measure_send_period(const NodePrograms& programs, double seconds) {
    NodeWatch node(programs);
    TickWatch ticks(programs);
    node.wait_first_send();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 0.5));
    const int64_t skip = 500 * 1000 * 1000;
    PeriodFigures f;
    f.node_periods_ms = periods_ms(node.send_times(), skip);
    f.sleep_periods_ms = periods_ms(ticks.times(), skip);
    f.node_ms = summarize(f.node_periods_ms);
    f.sleep_ms = summarize(f.sleep_periods_ms);
    f.numbering_ok = node.numbering_ok();
    f.mean_ratio = f.sleep_ms.mean > 0 ? f.node_ms.mean / f.sleep_ms.mean : 0;
    f.node_jitter_us = (f.node_ms.p99 - f.node_ms.p50) * 1e3;
    f.sleep_jitter_us = (f.sleep_ms.p99 - f.sleep_ms.p50) * 1e3;
    return f;
}

LoadFigures measure_load(const NodePrograms& programs, uint64_t rounds, int runs, double idle_s) {
    const std::string hex = own_payload_hex();
    NodeWatch node(programs, hex);
    node.wait_first_send();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_s));
    LoadFigures f;
    const auto idle = node.memory();
    f.idle_rss_kib = idle.rss_kib;
    f.idle_anon_kib = idle.anon_kib;
    f.idle_shmem_kib = idle.shmem_kib;
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
        f.runs.push_back(load_run(programs, node, rounds, hex));
        const LoadRun& r = f.runs.back();
        f.complete = f.complete && r.reports == r.rounds && !r.foreign && r.problem.empty();
        rates.push_back(r.per_second);
    }
    f.per_second = median(rates);
    return f;
}

StartupFigures measure_startup(const NodePrograms& programs, int runs) {
    StartupFigures f;
    std::vector<double> first_send, first_command;
    std::string last_error;
    // Each figure gets a second try: a start can be held up by someone else's traffic on domain 0.
    auto attempt = [&](const std::function<double()>& measure_once, std::vector<double>& into) {
        for (int tries = 0; tries < 2; ++tries) {
            try {
                into.push_back(measure_once());
                return;
            } catch (const std::runtime_error& e) {
                ++f.failures;
                last_error = e.what();
            }
        }
    };
    for (int i = 0; i < runs; ++i) {
        attempt(
            [&] {
                NodeWatch node(programs);
                return ns_to_ms(node.wait_first_send() - node.start_ns());
            },
            first_send);
    }
    // A fresh peer for each start: a stopped node's reader stays matched until its lease ends,
    // and a peer that outlived several of them could fill its reliable history.
    for (int i = 0; i < runs; ++i) {
        attempt(
            [&] {
                Tail services_out;
                Child services(programs.test_services,
                               {"--name", services_name(), "--rate", "100", "--bytes", own_payload_hex(),
                                "--wait", "0", "--quiet"},
                               services_out.handler(), bus_env(programs));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!services.running()) {
                    throw std::runtime_error("varnel-bench: test-services stopped:" + services_out.text());
                }
                NodeWatch node(programs);
                return ns_to_ms(node.wait_first_report() - node.start_ns());
            },
            first_command);
    }
    if (first_send.empty() || first_command.empty()) {
        throw std::runtime_error(last_error);
    }
    f.first_send_ms = summarize(first_send);
    f.first_command_ms = summarize(first_command);
    return f;
}

int run_sleep_loop() {
    for (uint64_t n = 1;; ++n) {
        const std::string line = "tick " + std::to_string(n) + "\n";
        (void)!::write(STDOUT_FILENO, line.data(), line.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace bench
