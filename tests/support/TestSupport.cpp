#include "TestSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

DomainLock::DomainLock() {
    // Each process starts its search elsewhere, so that tests starting together rarely race.
    const uint32_t start = static_cast<uint32_t>(getpid()) % 232;
    for (uint32_t i = 0; i < 232; ++i) {
        const uint32_t d = 1 + (start + i) % 232;
        const std::string path = "/tmp/varnel-test-domain-" + std::to_string(d) + ".lock";
        const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            id_ = d;
            fd_ = fd;
            return;
        }
        ::close(fd);
    }
    throw std::runtime_error("no free DDS domain: every /tmp/varnel-test-domain-N.lock (1…232) is held");
}

DomainLock::~DomainLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

uint32_t test_domain() {
    static const DomainLock lock;
    return lock.id();
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) {
        n += l.find(text) != std::string::npos;
    }
    return n;
}

std::string unique_name(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string bin_dir() {
    const char* dir = std::getenv("VARNEL_BIN_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("VARNEL_BIN_DIR is not set (run the tests through ctest)");
    }
    return dir;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        if (env.count(key) == 0) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& [k, v] : env) {
        env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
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
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { reader_loop(fd); });
}

Process::~Process() {
    // The whole group: a wrapper script's children would otherwise keep the pipe open.
    ::kill(-pid_, SIGKILL);
    wait_exit(std::chrono::seconds(10));
    if (reader_.joinable()) {
        reader_.join();
    }
}

void Process::reader_loop(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        partial_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            lines_.push_back(partial_.substr(start, nl - start));
        }
        partial_.erase(0, start);
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial_.empty()) {
        lines_.push_back(partial_);
        partial_.clear();
    }
    ::close(fd);
    output_ended_ = true;
    changed_.notify_all();
}

std::vector<std::string> Process::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t Process::count_lines(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return testsupport::count_lines(lines_, text);
}

size_t Process::line_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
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

bool Process::wait_for_output_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return output_ended_; });
}

bool Process::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_for_line([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout);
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
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

int Process::wait_exit(std::chrono::milliseconds timeout) {
    if (!wait_until([this] { return !running(); }, timeout)) {
        return -1;
    }
    return status_;
}

}  // namespace testsupport
