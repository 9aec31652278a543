// Captures standard output write by write: descriptor 1 becomes a sequenced-packet
// socket, which keeps the boundary of every write(). Shows whether a line or a report
// reached the terminal in one piece.
#pragma once

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

class WriteCapture {
public:
    WriteCapture() {
        std::fflush(stdout);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("WriteCapture: no socket pair");
        }
        read_end_ = fds[0];
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
            throw std::runtime_error("WriteCapture: cannot redirect standard output");
        }
        ::close(fds[1]);
        reader_ = std::thread([this] {
            std::vector<char> buf(1 << 20);
            for (;;) {
                const ssize_t n = ::recv(read_end_, buf.data(), buf.size(), 0);
                if (n <= 0) {
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                writes_.emplace_back(buf.data(), static_cast<size_t>(n));
            }
        });
    }
    ~WriteCapture() { take(); }
    WriteCapture(const WriteCapture&) = delete;
    WriteCapture& operator=(const WriteCapture&) = delete;

    // Every write so far, in order; standard output goes back to where it was.
    std::vector<std::string> take() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);  // closes the last write end: the reader sees the end
            ::close(saved_);
            saved_ = -1;
            reader_.join();
            ::close(read_end_);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    int read_end_ = -1;
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> writes_;
};
