// Plain-text tables with aligned columns, for the console.
#pragma once

#include <string>
#include <vector>

namespace bench {

class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    // The first column left-aligned, the others right-aligned, a rule under the header.
    std::string text() const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

// `value` with `decimals` places ("–" for a figure that was not measured: NaN).
std::string fixed(double value, int decimals);

// Display width of UTF-8 text: one column per code point.
size_t display_width(const std::string& text);

}  // namespace bench
