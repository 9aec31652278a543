// Helpers for the tools' tests: where the programs are, and reading their output.
#pragma once

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"
#include "TestSupport.h"

namespace tools_test {

using namespace std::chrono_literals;

// Waits on the bus are generous: they bound a failure, not a speed.
constexpr auto kBusTimeout = 60s;

// Waits for the exit and the last of the output; returns the exit status (-1: still running).
inline int finish(testsupport::Process& p) {
    const int status = p.wait_exit(kBusTimeout);
    p.wait_for_output_end(kBusTimeout);
    return status;
}

inline std::string program(const std::string& name) {
    return testsupport::bin_dir() + "/" + name;
}

inline std::vector<std::string> matching(const testsupport::Process& p, const std::regex& re) {
    std::vector<std::string> out;
    for (const auto& l : p.lines()) {
        if (std::regex_search(l, re)) {
            out.push_back(l);
        }
    }
    return out;
}

// Whether a `bus-monitor --peers` line says that `name` reads `topic`. A bus-monitor is two
// participants of one name (its RTPS-layer reader has one of its own); once the watcher knows
// both, it tells them apart by their prefixes, so the label may carry one.
inline bool shows_reader(const std::string& line, const std::string& name, const std::string& topic) {
    const std::string who = "+ '" + name + "'";
    const std::string reads = " reads '" + topic + "'";
    size_t at = line.find(who);
    if (at == std::string::npos) {
        return false;
    }
    at += who.size();
    if (line.compare(at, 2, " (") == 0) {
        at = line.find(')', at);
        if (at == std::string::npos) {
            return false;
        }
        ++at;
    }
    return line.compare(at, reads.size(), reads) == 0;
}

inline bool wait_for_reader(testsupport::Process& watcher, const std::string& name,
                            const std::string& topic) {
    return watcher.wait_for_line([&](const std::string& l) { return shows_reader(l, name, topic); },
                                 kBusTimeout);
}

// Whether `pid` is a live (not zombie) process running `name`.
inline bool running_as(pid_t pid, const std::string& name) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state)) {
        return false;
    }
    return comm == "(" + name.substr(0, 15) + ")" && state != "Z";
}

// The pids of test-main and test-services from scripts/demo's first line, once it says it; (0, 0)
// when it does not within `timeout`.
inline std::pair<pid_t, pid_t> demo_pids(testsupport::Process& demo, std::chrono::milliseconds timeout) {
    std::smatch m;
    const bool said = demo.wait_for_line(
        [&](const std::string& l) {
            static const std::regex re(R"(^demo: test-main \(pid (\d+)\) and test-services \(pid (\d+)\))");
            return std::regex_search(l, m, re);
        },
        timeout);
    return said ? std::make_pair<pid_t, pid_t>(std::stoi(m[1]), std::stoi(m[2]))
                : std::make_pair<pid_t, pid_t>(0, 0);
}

}  // namespace tools_test
