// Helpers shared by the tests: a DDS domain of the test's own, waiting for a
// condition, and child processes whose output lines the test reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A DDS domain (1…232) that no other test or benchmark process on this host holds, taken
// with a lock file (/tmp/varnel-test-domain-N.lock) and kept for the object's life.
class DomainLock {
public:
    DomainLock();  // throws std::runtime_error when every domain is held
    ~DomainLock();
    DomainLock(const DomainLock&) = delete;
    DomainLock& operator=(const DomainLock&) = delete;

    uint32_t id() const { return id_; }

private:
    uint32_t id_ = 0;
    int fd_ = -1;
};

// The domain of this test process: a DomainLock taken on first use, kept until the exit.
uint32_t test_domain();

// How many of `lines` contain `text`.
size_t count_lines(const std::vector<std::string>& lines, const std::string& text);

// A name unique to this process and call, for topics that must not meet other tests'.
std::string unique_name(const std::string& prefix);

// Polls `condition` every 5 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The directory of the built programs (the build tree's bin), from VARNEL_BIN_DIR.
std::string bin_dir();

// A child process with its standard output (and standard error, merged) read line by line.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});
    ~Process();  // SIGKILL to its process group
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    std::vector<std::string> lines() const;
    size_t line_count() const;
    size_t count_lines(const std::string& text) const;  // lines that contain `text`
    // Waits until some line satisfies `match`; returns whether one did.
    bool wait_for_line(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds timeout);
    bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int sig);        // the process itself
    void signal_group(int sig);  // it and everything it started
    // Waits for the exit; returns the exit status, or 128 + signal, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout);
    // Waits until the output has ended (every writer of it closed), so that lines()
    // holds all of it; the exit alone does not promise that. Returns whether it ended.
    bool wait_for_output_end(std::chrono::milliseconds timeout);
    bool running();
    std::string output() const;  // everything read so far, lines joined with '\n'

private:
    void reader_loop(int fd);

    pid_t pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    bool output_ended_ = false;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::string partial_;
};

}  // namespace testsupport
