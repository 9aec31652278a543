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
