// A program the benchmark starts: the Process the tests use too, with its output read line by line, each
// line stamped with the time it arrived, or thrown away unread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Process.h"

namespace bench {

// Ends politely (SIGTERM, SIGKILL after 3 s) when it goes out of scope, so that a node leaves
// the bus instead of lingering there until its lease ends, in the next run's way.
class Child : public testsupport::Process {
public:
    Child(const std::string& program, const std::vector<std::string>& args, LineHandler on_line,
          const std::map<std::string, std::string>& env = {})
        : Process(program, args, std::move(on_line), env) {
        set_end_grace(std::chrono::seconds(3));
    }
};

// The directory of the running program: the other built programs lie next to it.
std::string own_bin_dir();

// Process ids of running programs called `name` (as `pgrep -x` matches them).
std::vector<pid_t> processes_named(const std::string& name);

}  // namespace bench
