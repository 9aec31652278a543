#include "Console.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace tools {

namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_line(int fd, const std::string& line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer += line;
    buffer += '\n';
    std::lock_guard<std::mutex> lock(console_mutex());
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void out_line(const std::string& line) {
    write_line(STDOUT_FILENO, line);
}

void err_line(const std::string& line) {
    write_line(STDERR_FILENO, line);
}

}  // namespace tools
