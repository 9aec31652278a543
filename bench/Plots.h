// PNG plots of one run's figures, drawn by gnuplot: the latency distribution per way,
// size and pattern, the node's send periods against the bare loop, and throughput by
// message size.
#pragma once

#include <string>
#include <vector>

#include "Report.h"

namespace bench {

// Writes the data files, plots.gp and the PNGs into `dir` (made if missing); returns the
// PNGs' names. Throws std::runtime_error when a file cannot be written or gnuplot fails.
std::vector<std::string> write_plots(const Results& r, const std::string& dir);

}  // namespace bench
