/*
 * Turns a run's results into gnuplot input and runs gnuplot on it to get PNGs. write_plots makes
 * the directory, then passes one open script stream to three plot functions in turn; each writes
 * its own .dat files, appends its commands to the script and adds its PNG names to a shared list.
 * A plot without enough data is skipped before its name is added, so the list matches what the
 * script draws. The script must be closed before gnuplot starts, and the names are returned once
 * gnuplot has exited with status 0.
 */
#include "Plots.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "Child.h"

namespace bench {

namespace {

namespace fs = std::filesystem;

// Joins bare file names to one directory. The script refers to data files by those same bare
// names, so everything has to be opened through here to end up side by side.
class Files {
public:
    explicit Files(std::string dir) : dir_(std::move(dir)) {}

    // Opens `name` in the plot directory for writing; throws when it cannot.
    std::ofstream open(const std::string& name) const {
        std::ofstream out(dir_ + "/" + name);
        if (!out) {
            throw std::runtime_error("varnel-bench: cannot write " + dir_ + "/" + name);
        }
        return out;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

// gnuplot string literal: single quotes, a quote doubled.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

// Turns everything but letters and digits into '_', so "fastdds:queue=512" becomes
// "fastdds_queue_512".
std::string file_safe(std::string name) {
    for (char& c : name) {
        // isalnum is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

std::string size_tag(size_t size) {
    return std::to_string(size) + "B";
}

// noenhanced makes gnuplot print characters such as '_' and '^' in titles as they are instead of
// as markup.
const char* kTerminal = "set terminal pngcairo size 900,560 noenhanced font ',10'\n";

// One CDF plot per size and pattern, a line per way: sorted one-way times against the
// fraction of samples at or below them.
void latency_cdfs(const Results& r, const Files& files, std::ostream& gp, std::vector<std::string>& pngs) {
    std::vector<std::pair<size_t, std::string>> keys;
    for (const auto& c : r.bus.latency) {
        // A linear search instead of a set keeps the plots in the order in which the cells were
        // measured.
        if (std::find(keys.begin(), keys.end(), std::make_pair(c.size, c.mode)) == keys.end()) {
            keys.emplace_back(c.size, c.mode);
        }
    }
    for (const auto& [size, mode] : keys) {
        const std::string base = "latency-" + size_tag(size) + "-" + mode;
        std::vector<std::string> lines;
        for (const auto& c : r.bus.latency) {
            if (c.size != size || c.mode != mode || c.one_way_samples.empty()) {
                continue;
            }
            // The samples are sorted in a copy because the results are const.
            std::vector<double> v = c.one_way_samples;
            std::sort(v.begin(), v.end());
            const std::string data = base + "-" + file_safe(c.way) + ".dat";
            auto out = files.open(data);
            for (size_t i = 0; i < v.size(); ++i) {
                // The i-th sorted value gets the fraction (i + 1) / n: four samples give 0.25,
                // 0.5, 0.75 and 1, so the curve ends at exactly 1.
                out << v[i] << ' ' << static_cast<double>(i + 1) / static_cast<double>(v.size()) << '\n';
            }
            lines.push_back(quoted(data) + " using 1:2 with steps lw 2 title " + quoted(way_label(c.way)));
        }
        // A plot command without curves would be a gnuplot error, so a cell with no samples gets
        // neither commands nor a PNG name.
        if (lines.empty()) {
            continue;
        }
        pngs.push_back(base + ".png");
        gp << kTerminal << "set output " << quoted(pngs.back()) << "\n"
           << "set title "
           << quoted("One-way latency, " + size_label(size) + ", " +
                     (mode == "b2b" ? "back to back" : "at " + mode) + " (CDF)")
           << "\nset logscale x\nset xlabel 'µs'\nset ylabel 'fraction of samples ≤ x'\n"
           << "set yrange [0:1]\nset key right bottom\nset grid\nplot ";
        // The curves form a single plot command: a comma and a backslash continue it on the next
        // line.
        for (size_t i = 0; i < lines.size(); ++i) {
            gp << (i ? ", \\\n     " : "") << lines[i];
        }
        // Settings last for the rest of the script, so the log axis and fixed range are undone
        // before the next plot.
        gp << "\nunset logscale x\nset yrange [*:*]\n\n";
    }
}

// Histogram of the periods of both loops in 20 µs bins, as fractions of each loop's periods.
void send_period(const Results& r, const Files& files, std::ostream& gp, std::vector<std::string>& pngs) {
    if (!r.period || r.period->node_periods_ms.empty()) {
        return;
    }
    constexpr double kBinMs = 0.02;
    auto histogram = [&](const std::vector<double>& periods, const std::string& name) {
        std::map<long, size_t> bins;
        for (const double p : periods) {
            // floor picks the bin and lround just makes it an integer: 10.055 ms / 0.02 is 502.75,
            // so bin 502, which is written below at its centre, 502.5 × 0.02 = 10.05 ms.
            ++bins[std::lround(std::floor(p / kBinMs))];
        }
        auto out = files.open(name);
        for (const auto& [bin, n] : bins) {
            out << (static_cast<double>(bin) + 0.5) * kBinMs << ' '
                << static_cast<double>(n) / static_cast<double>(periods.size()) << '\n';
        }
    };
    histogram(r.period->node_periods_ms, "send-period-test-main.dat");
    histogram(r.period->sleep_periods_ms, "send-period-sleep-loop.dat");
    pngs.push_back("send-period.png");
    // The x range shows 9.9 to 11 ms. Periods outside it are not drawn but still count in the
    // divisor, so the visible fractions may add up to less than 1.
    gp << kTerminal << "set output 'send-period.png'\n"
       << "set title 'Send period of test-main against a bare sleep_for(10 ms) loop (20 µs bins)'\n"
       << "set xlabel 'period, ms'\nset ylabel 'fraction of periods'\nset key right top\nset grid\n"
       << "set xrange [9.9:11]\n"
       << "plot 'send-period-sleep-loop.dat' using 1:2 with histeps lw 2 title 'bare loop', \\\n"
       << "     'send-period-test-main.dat' using 1:2 with histeps lw 2 title 'test-main'\n"
       << "set xrange [*:*]\n\n";
}

// Messages per second and bytes per second against the message size, a line per way.
void throughput(const Results& r, const Files& files, std::ostream& gp, std::vector<std::string>& pngs) {
    std::map<std::string, std::vector<std::pair<size_t, double>>> lines;  // title → (size, per second)
    // The map sorts by title; this list keeps the order of first appearance for the plot and its
    // key.
    std::vector<std::string> order;
    auto add = [&](const std::string& title, size_t size, double per_second) {
        if (lines.count(title) == 0) {
            order.push_back(title);
        }
        lines[title].emplace_back(size, per_second);
    };
    for (const auto& st : r.bus.streams) {
        // A stream that did not end gives no point.
        if (st.ended) {
            add(way_label(st.way), st.size, st.per_second);
        }
    }
    for (const auto& d : r.ddsperf_streams) {
        add(d.batching ? "ddsperf" : "ddsperf, no write batching", d.size, d.per_second);
    }
    // The longest line decides: one way with two sizes is enough to draw the plots, even if others
    // have a single point.
    size_t sizes = 0;
    for (const auto& [title, points] : lines) {
        sizes = std::max(sizes, points.size());
    }
    if (sizes < 2) {
        return;  // one size is no curve
    }
    std::vector<std::string> plots;
    for (const auto& title : order) {
        const std::string data = "throughput-" + file_safe(title) + ".dat";
        auto out = files.open(data);
        auto points = lines[title];
        // linespoints joins points in file order, so they must be sorted by size or the line would
        // run back and forth.
        std::sort(points.begin(), points.end());
        for (const auto& [size, per_second] : points) {
            // Column 3 is payload in units of 10^6 bytes: 500000 messages/s of 16 bytes give 8
            // MB/s.
            out << size << ' ' << per_second << ' ' << per_second * static_cast<double>(size) / 1e6 << '\n';
        }
        // %COLUMN% is a placeholder, so that both plots can share these clauses and data files;
        // plot() puts in the column number.
        plots.push_back(quoted(data) + " using 1:%COLUMN% with linespoints lw 2 pt 7 title " + quoted(title));
    }
    auto plot = [&](const std::string& png, const std::string& title, const std::string& ylabel,
                    const std::string& column) {
        pngs.push_back(png);
        gp << kTerminal << "set output " << quoted(png) << "\nset title " << quoted(title)
           << "\nset logscale xy\nset xlabel 'message size, bytes'\nset ylabel " << quoted(ylabel)
           << "\nset key right top font ',9'\nset grid\nplot ";
        for (size_t i = 0; i < plots.size(); ++i) {
            std::string p = plots[i];
            // The 8 is the length of "%COLUMN%". The first match is the placeholder, since
            // file_safe leaves no '%' in the file name before it.
            p.replace(p.find("%COLUMN%"), 8, column);
            gp << (i ? ", \\\n     " : "") << p;
        }
        gp << "\nunset logscale xy\n\n";
    };
    plot("throughput-messages.png", "Throughput by message size, reliable, nothing lost", "messages/s", "2");
    plot("throughput-bytes.png", "Throughput by message size, reliable, nothing lost", "MB/s (payload)", "3");
}

}  // namespace

std::vector<std::string> write_plots(const Results& r, const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw std::runtime_error("varnel-bench: cannot make the plot directory " + dir + ": " + ec.message());
    }
    // Made absolute so that the path handed to the shell does not depend on the working directory.
    const Files files(fs::absolute(dir).string());
    std::vector<std::string> pngs;
    {
        // The inner block closes the script at its end, which flushes it to disk; without that
        // gnuplot could read a truncated file.
        auto gp = files.open("plots.gp");
        latency_cdfs(r, files, gp, pngs);
        send_period(r, files, gp, pngs);
        throughput(r, files, gp, pngs);
    }
    // Declared before the child because its callback holds a reference to this vector, which must
    // outlive it.
    std::vector<std::string> complaints;
    // gnuplot resolves the names in plots.gp against its working directory.
    Child gnuplot("/bin/sh", {"-c", "cd \"$0\" && exec gnuplot plots.gp", files.dir()},
                  [&complaints](const std::string& line, int64_t) { complaints.push_back(line); });
    const int status = gnuplot.wait_exit(std::chrono::seconds(60));
    gnuplot.stop();
    // A failed cd counts too: the && then keeps gnuplot from starting and the shell exits with a
    // non-zero status. The collected lines go into the exception text.
    if (status != 0) {
        std::string why;
        for (const auto& line : complaints) {
            why += "\n  " + line;
        }
        throw std::runtime_error("varnel-bench: gnuplot on " + files.dir() + "/plots.gp ended with status " +
                                 std::to_string(status) + why);
    }
    return pngs;
}

}  // namespace bench
