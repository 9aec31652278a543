/*
 * Lays out rows of text in aligned columns, in two passes: the first finds each column's widest
 * cell, the second pads cells to that width. Widths are counted in code points rather than bytes,
 * so a "–" takes one column.
 */
#include "Table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

size_t display_width(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        // Continuation bytes (10xxxxxx) belong to the code point before them.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++n;
        }
    }
    return n;
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) {
        return "–";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string Table::text() const {
    std::vector<size_t> widths(header_.size(), 0);
    auto widen = [&widths](const std::vector<std::string>& row) {
        // The header sets the number of columns: cells beyond it are not measured or printed, and
        // missing ones print as blanks.
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], display_width(row[i]));
        }
    };
    widen(header_);
    for (const auto& r : rows_) {
        widen(r);
    }
    auto line = [&widths](const std::vector<std::string>& row) {
        std::string out;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < row.size() ? row[i] : "";
            // The subtraction cannot wrap, because every printed row was measured first.
            const std::string pad(widths[i] - display_width(cell), ' ');
            out += i == 0 ? cell + pad : "  " + pad + cell;
        }
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out + "\n";
    };
    std::string out = line(header_);
    size_t total = 0;
    for (const size_t w : widths) {
        total += w + 2;
    }
    // The last gap is taken off: widths 5 and 3 add up to 12, and the rule is 10 long.
    out += std::string(total - 2, '-') + "\n";
    for (const auto& r : rows_) {
        out += line(r);
    }
    return out;
}

}  // namespace bench
