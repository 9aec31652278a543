// Helpers for the tools' tests: where the programs are, and reading their output.
#pragma once

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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

}  // namespace tools_test
