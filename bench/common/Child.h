// A program the benchmark starts: its output read line by line, each line stamped
// with the time it arrived, or thrown away unread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace bench {

class Child {
public:
    // Called on the reader thread for each complete line of stdout and stderr (merged).
    using LineHandler = std::function<void(const std::string& line, int64_t arrival_ns)>;

    // Starts `program` with `args`. With a handler, stdout and stderr go to a pipe that a
    // thread reads; without one, to /dev/null. `env` entries are set (empty value: removed).
    // Throws std::runtime_error when the program cannot be started.
    Child(const std::string& program, const std::vector<std::string>& args, LineHandler on_line,
          const std::map<std::string, std::string>& env = {});
    ~Child();  // ends the child (see stop) if it still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The clock just before the fork: start-up times count from here.
    int64_t start_ns() const { return start_ns_; }

    bool running();
    // Waits for the exit: the exit status, 128 + signal, or -1 when `timeout` passed first.
    int wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, and SIGKILL if the child is still there after `grace`; returns once it is
    // reaped and its output is read to the end.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    // Resident set size in KiB from /proc, or -1 once the child is gone.
    long rss_kib() const;

private:
    void read_loop(int fd);

    pid_t pid_ = -1;
    int64_t start_ns_ = 0;
    int status_ = -1;
    bool reaped_ = false;
    LineHandler on_line_;
    std::thread reader_;
};

// The directory of the running program: the other built programs lie next to it.
std::string own_bin_dir();

// Process ids of running programs called `name` (as `pgrep -x` matches them).
std::vector<pid_t> processes_named(const std::string& name);

}  // namespace bench
