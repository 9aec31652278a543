/*
 * Reduces samples to a summary by sorting a private copy and reading nearest-rank percentiles from
 * it, so each percentile is a value that was really measured.
 */
#include "Stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace bench {

double percentile_sorted(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    // Ranks count from 1: for 4 values p50 gives rank 2, index 1, the lower of the middle two. A p
    // of 0 gives rank 0, taken as the first value.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

Summary summarize(std::vector<double> values) {
    Summary s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    s.count = values.size();
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
    s.min = values.front();
    s.max = values.back();
    s.p50 = percentile_sorted(values, 50);
    s.p99 = percentile_sorted(values, 99);
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return percentile_sorted(values, 50);
}

}  // namespace bench
