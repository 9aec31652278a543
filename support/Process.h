// A child process of a test or a benchmark, with its standard output and standard error
// (merged) read line by line: kept for the waits below, or handed to a callback with each
// line's arrival time, or thrown away unread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class Process {
public:
    // Called on the reader thread for each complete line, with the steady clock's nanoseconds
    // when it was read.
    using LineHandler = std::function<void(const std::string& line, int64_t arrival_ns)>;

    // Starts `program` with `args`, its lines kept for lines(), output() and the waits. The
    // child gets its own process group and standard input from /dev/null, and is killed
    // when the thread that started it ends. `env` entries are set (an empty value: removed).
    // Throws std::runtime_error when the program cannot be started.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});
    // The same with every line handed to `on_line` instead of kept; with an empty handler
    // the output goes to /dev/null, unread.
    Process(const std::string& program, const std::vector<std::string>& args, LineHandler on_line,
            const std::map<std::string, std::string>& env = {});
    // Ends it as stop(end_grace) does, if it still runs; by default SIGKILL to its group at once.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The steady clock's nanoseconds just before the fork: start-up times count from here.
    int64_t start_ns() const { return start_ns_; }

    // The kept lines (none when a handler takes them).
    std::vector<std::string> lines() const;
    size_t line_count() const;
    size_t count_lines(const std::string& text) const;  // kept lines that contain `text`
    std::string output() const;                         // the kept lines, joined with '\n'
    // Waits until some kept line satisfies `match`; returns whether one did.
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds timeout);
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until the output has ended (every writer of it closed), so that lines() holds all
    // of it, or the handler has had the last line; the exit alone does not promise that.
    bool wait_for_output_end(std::chrono::milliseconds timeout);

    void signal(int sig);        // the process itself, while it runs
    void signal_group(int sig);  // it and everything it started
    bool running();
    // Waits for the exit and then, up to a second more, for the rest of its output; returns the
    // exit status, or 128 + signal, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, and SIGKILL to the group if it is still there after `grace` (at once when
    // `grace` is 0); returns once it is reaped and its output is read to the end.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
    // How the destructor ends a process that still runs (see stop).
    void set_end_grace(std::chrono::milliseconds grace) { end_grace_ = grace; }

    // Resident set size in KiB from /proc, and what it is made of (VmRSS = RssAnon + RssFile +
    // RssShmem); -1 each once the process is gone.
    struct Memory {
        long rss_kib = -1;
        long anon_kib = -1;   // the process's own: heap, stacks
        long file_kib = -1;   // mapped files: program and libraries
        long shmem_kib = -1;  // shared memory: the bus's segments, its own and its peers'
    };
    Memory memory() const;

private:
    void start(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, bool read_output);
    void reader_loop(int fd);

    pid_t pid_ = -1;
    int64_t start_ns_ = 0;
    int status_ = -1;
    bool exited_ = false;
    std::chrono::milliseconds end_grace_{0};
    LineHandler on_line_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool output_ended_ = false;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
