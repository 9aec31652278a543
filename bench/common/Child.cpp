#include "Child.h"

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace bench {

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
