#include "Child.h"

#include <dirent.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Clock.h"

extern char** environ;

namespace bench {

namespace {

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

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, LineHandler on_line,
             const std::map<std::string, std::string>& env)
    : on_line_(std::move(on_line)) {
    if (::access(program.c_str(), X_OK) != 0) {
        throw std::runtime_error("varnel-bench: cannot start " + program + ": " + std::strerror(errno));
    }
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
    if (on_line_) {
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("varnel-bench: pipe: ") + std::strerror(errno));
        }
    } else {
        fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    start_ns_ = now_ns();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error(std::string("varnel-bench: fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        const char msg[] = "varnel-bench: exec failed\n";
        (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
        ::_exit(127);
    }
    ::close(null_in);
    ::close(fds[1]);
    if (on_line_) {
        reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
    }
}

Child::~Child() {
    stop();
}

void Child::read_loop(int fd) {
    std::string partial;
    char buf[1 << 16];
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
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
            on_line_(partial.substr(start, nl - start), arrival);
        }
        partial.erase(0, start);
    }
    if (!partial.empty()) {
        on_line_(partial, now_ns());
    }
    ::close(fd);
}

bool Child::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return r == 0;
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status_;
}

void Child::stop(std::chrono::milliseconds grace) {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGTERM);
        if (wait_exit(grace) < 0) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

long Child::rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

std::string own_bin_dir() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        throw std::runtime_error(std::string("varnel-bench: cannot read /proc/self/exe: ") +
                                 std::strerror(errno));
    }
    std::string exe(path, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

namespace {

bool same_namespace(const char* pid, const char* kind) {
    char ours[64] = {}, theirs[64] = {};
    const std::string self = std::string("/proc/self/ns/") + kind;
    const std::string other = std::string("/proc/") + pid + "/ns/" + kind;
    const ssize_t a = ::readlink(self.c_str(), ours, sizeof ours - 1);
    const ssize_t b = ::readlink(other.c_str(), theirs, sizeof theirs - 1);
    // A process we cannot look into counts as sharing it: better a needless note than none.
    return a < 0 || b < 0 || std::string(ours, a) == std::string(theirs, b);
}

}  // namespace

std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        const char* d = entry->d_name;
        if (*d < '0' || *d > '9') {
            continue;
        }
        std::ifstream comm(std::string("/proc/") + d + "/comm");
        std::string line;
        // comm holds at most 15 characters of the name, as pgrep -x compares it.
        // Only a process that shares our network or our /dev/shm can reach our domain 0.
        if (std::getline(comm, line) && line == name.substr(0, 15) &&
            (same_namespace(d, "net") || same_namespace(d, "mnt"))) {
            found.push_back(static_cast<pid_t>(std::stol(d)));
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace bench
