// Counting lines of output or log, for the helpers that keep them (Process, LogLines).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace testsupport {

// How many of `lines` contain `text`.
inline size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) {
        n += l.find(text) != std::string::npos;
    }
    return n;
}

}  // namespace testsupport
