#include "Process.h"

#include "Lines.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (env.count(entry.substr(0, entry.find('='))) == 0) {
            out.push_back(entry);
        }
    }
    for (const auto& [key, value] : env) {
        if (!value.empty()) {
            out.push_back(key + "=" + value);
        }
    }
    return out;
}

std::runtime_error failure(const std::string& what) {
    return std::runtime_error("cannot start a process: " + what + ": " + std::strerror(errno));
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    start(program, args, env, true);
}

Process::Process(const std::string& program, const std::vector<std::string>& args, LineHandler on_line,
                 const std::map<std::string, std::string>& env)
    : on_line_(std::move(on_line)) {
    start(program, args, env, static_cast<bool>(on_line_));
}

void Process::start(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, bool read_output) {
    if (::access(program.c_str(), X_OK) != 0) {
        throw failure(program);
    }
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    if (read_output) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw failure("pipe");
        }
    } else {
        fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    start_ns_ = now_ns();
    pid_ = ::fork();
    if (pid_ < 0) {
        const std::runtime_error error = failure("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(null_in);
        throw error;
    }
    if (pid_ == 0) {
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed by a timeout takes its child along
        ::execve(program.c_str(), argv.data(), envp.data());
        const char msg[] = "exec failed\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so that the group exists before any signal to it
    ::close(null_in);
    ::close(fds[1]);
    if (read_output) {
        reader_ = std::thread([this, fd = fds[0]] { reader_loop(fd); });
    } else {
        output_ended_ = true;
    }
}

Process::~Process() {
    stop(end_grace_);
}

void Process::reader_loop(int fd) {
    std::string partial;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        const int64_t arrival = now_ns();
        partial.append(buf, static_cast<size_t>(n));
        std::vector<std::string> complete;
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            complete.push_back(partial.substr(start, nl - start));
        }
        partial.erase(0, start);
        if (on_line_) {
            for (const auto& line : complete) {
                on_line_(line, arrival);
            }
        } else if (!complete.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.insert(lines_.end(), std::make_move_iterator(complete.begin()),
                          std::make_move_iterator(complete.end()));
            changed_.notify_all();
        }
    }
    ::close(fd);
    if (!partial.empty() && on_line_) {
        on_line_(partial, now_ns());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty() && !on_line_) {
        lines_.push_back(partial);
    }
    output_ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> Process::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t Process::line_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

size_t Process::count_lines(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return testsupport::count_lines(lines_, text);
}

std::string Process::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& l : lines_) {
        all += l;
        all += '\n';
    }
    return all;
}

bool Process::wait_for_line(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (match(lines_[checked])) {
                return true;
            }
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; checked < lines_.size(); ++checked) {
                if (match(lines_[checked])) {
                    return true;
                }
            }
            return false;
        }
    }
}

bool Process::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
}

bool Process::wait_for_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return output_ended_; });
}

void Process::signal(int sig) {
    if (running()) {
        ::kill(pid_, sig);
    }
}

void Process::signal_group(int sig) {
    ::kill(-pid_, sig);
}

bool Process::running() {
    if (exited_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // What it wrote last may still be in the pipe: let the reader take it in, so that lines()
    // after wait_exit holds all of it (a child it left holding the pipe ends this wait early).
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    wait_for_output_end(std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(1000)));
    return status_;
}

void Process::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0 && running()) {
        if (grace.count() > 0) {
            ::kill(pid_, SIGTERM);
            wait_exit(grace);
        }
        if (running()) {
            ::kill(-pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    if (reader_.joinable()) {
        // What the process started may still hold the output open (a wrapper script's children).
        if (!wait_for_output_end(std::chrono::milliseconds(100))) {
            ::kill(-pid_, SIGKILL);
        }
        reader_.join();
    }
}

Process::Memory Process::memory() const {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::map<std::string, long Memory::*> fields{{"VmRSS:", &Memory::rss_kib},
                                                       {"RssAnon:", &Memory::anon_kib},
                                                       {"RssFile:", &Memory::file_kib},
                                                       {"RssShmem:", &Memory::shmem_kib}};
    std::string key;
    while (status >> key) {
        const auto field = fields.find(key);
        if (field != fields.end()) {
            status >> m.*(field->second);
        }
        status.ignore(1 << 20, '\n');
    }
    return m;
}

}  // namespace testsupport
