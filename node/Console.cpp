#include "Console.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace console {

namespace {

// One lock for both streams: a test or a terminal that merges them still sees whole lines.
std::mutex& output_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A pipe may take less than asked; the rest follows while the lock is still held.
void write_all(int fd, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(output_mutex());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // a closed or broken output has no one left to tell
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void write_with_newline(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    write_all(fd, line);
}

}  // namespace

void write_line(std::string_view text) {
    write_with_newline(STDOUT_FILENO, text);
}

void write_block(std::string_view text) {
    write_all(STDOUT_FILENO, text);
}

void write_error_line(std::string_view text) {
    write_with_newline(STDERR_FILENO, text);
}

}  // namespace console
