// Summaries of measured samples.
#pragma once

#include <cstddef>
#include <vector>

namespace bench {

struct Summary {
    size_t count = 0;
    double mean = 0;
    double min = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// Mean, extremes and nearest-rank percentiles; an empty input gives a zero Summary.
Summary summarize(std::vector<double> values);

// The nearest-rank percentile `p` (0…100) of values sorted in ascending order.
double percentile_sorted(const std::vector<double>& sorted, double p);

// The median of a handful of repeated figures (start-up runs and the like).
double median(std::vector<double> values);

}  // namespace bench
