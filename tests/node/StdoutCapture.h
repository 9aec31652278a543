// Captures what the node writes to standard output (file descriptor 1) while the
// object lives. The node writes straight to the descriptor, so this redirects the
// descriptor itself into a temporary file.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        file_ = std::tmpfile();
        if (file_ == nullptr) {
            throw std::runtime_error("StdoutCapture: no temporary file");
        }
        saved_ = ::dup(STDOUT_FILENO);
        if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
            throw std::runtime_error("StdoutCapture: cannot redirect standard output");
        }
    }
    ~StdoutCapture() {
        restore();
        std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Everything written so far; standard output goes back to where it was.
    std::string take() {
        restore();
        std::string text;
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) {
            text.append(buf, n);
        }
        return text;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_ = nullptr;
    int saved_ = -1;
};
