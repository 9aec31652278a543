/*
 * Counts traffic per topic and source and per writer, and renders the counts as aligned text. add
 * does the counting for each arrival; interval_lines turns the interval counters into rates and
 * then zeroes them, while total_lines reads the lasting ones. These three hold mutex_ from start
 * to end, and build_lines and pad count on their caller holding it. Beyond kMaxRows rows,
 * newcomers are pooled in shared rows, so a bus with endless new names does not grow the maps
 * without bound.
 */
#include "TrafficStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Format.h"

namespace bus_monitor {

namespace {

const std::string kOtherSources = "(other sources)";
const std::string kOtherWriters = "(other writers)";

// Indexes into widths_, one per padded field. kColumns has to stay last, because it sizes that
// vector.
enum Column {
    kTopic,
    kName,
    kRate,
    kByteRate,
    kHz,
    kMin,
    kMax,
    kSd,
    kWindow,
    kMissing,
    kGaps,
    kOrder,
    kTotal,
    kTotalBytes,
    kColumns
};

std::string fixed(const char* format, double value) {
    // Output longer than 47 characters would be cut off by snprintf, not written past the buffer.
    char buf[48];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + (n == 1 ? one : many);
}

}  // namespace

bool TrafficStats::NaturalKey::operator()(const std::pair<std::string, std::string>& a,
                                          const std::pair<std::string, std::string>& b) const {
    // The topic decides first, so the sources of one topic are listed together.
    if (a.first != b.first) {
        return tools::natural_less(a.first, b.first);
    }
    return tools::natural_less(a.second, b.second);
}

TrafficStats::TrafficStats(size_t window, bool count_gaps)
    : window_(std::max<size_t>(window, 2) - 1), count_gaps_(count_gaps), widths_(kColumns, 0) {}

void TrafficStats::add(const std::string& topic, const std::string& source, size_t bytes,
                       Clock::time_point when, const std::string& writer_guid, const std::string& participant,
                       uint64_t sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find({topic, source});
    if (it == sources_.end()) {
        // Past the limit a new source is counted under "(other sources)" of its topic, so there
        // can be one such row per topic on top of kMaxRows. try_emplace returns that row if it
        // exists already, and its counts go on.
        const bool room = sources_.size() < kMaxRows;
        it = sources_.try_emplace({topic, room ? source : kOtherSources}).first;
    }
    Source& s = it->second;
    ++s.counts.messages;
    ++s.counts.interval_messages;
    s.counts.bytes += bytes;
    s.counts.interval_bytes += bytes;
    // The first arrival has nothing to be measured against, so gaps start with the second.
    if (s.seen) {
        const double gap = std::chrono::duration<double>(when - s.last).count();
        if (s.gaps_s.size() < window_) {
            s.gaps_s.push_back(gap);
        } else {
            // Once full, the vector is a ring in which next marks the oldest gap: with room for 3,
            // the fourth gap replaces slot 0 and the fifth slot 1. The figures drawn from it do
            // not depend on order.
            s.gaps_s[s.next] = gap;
            s.next = (s.next + 1) % window_;
        }
    }
    s.seen = true;
    s.last = when;

    auto w_it = writers_.find(writer_guid);
    if (w_it == writers_.end()) {
        // Unlike sources, surplus writers of all topics share a single row, which is why its topic
        // is left empty.
        const bool room = writers_.size() < kMaxRows;
        w_it = writers_.try_emplace(room ? writer_guid : kOtherWriters).first;
        w_it->second.pooled = !room;
        w_it->second.topic = room ? topic : "";
    }
    Writer& w = w_it->second;
    ++w.counts.messages;
    ++w.counts.interval_messages;
    w.counts.bytes += bytes;
    w.counts.interval_bytes += bytes;
    // The name may not be known for the first messages; an empty one never replaces a name already
    // learned.
    if (!participant.empty()) {
        w.participant = participant;
    }
    // A pooled row mixes the sequence numbers of several writers, so gaps between them would mean
    // nothing.
    if (w.pooled) {
        return;
    }
    // Zero means that no message was seen yet. The first number is taken as the starting point, so
    // what the writer sent before the monitor came is not counted as missing.
    if (w.last_sequence == 0 || sequence == w.last_sequence + 1) {
        w.last_sequence = std::max(w.last_sequence, sequence);
    } else if (sequence > w.last_sequence + 1) {
        // After 5 and 6, a 9 adds 2 missing (7 and 8) and one gap. If 7 then arrives late, missing
        // drops to 1 and out of order rises to 1, while the gap count stays and last_sequence
        // remains 9.
        w.missing += sequence - w.last_sequence - 1;
        ++w.gaps;
        w.last_sequence = sequence;
    } else {
        // Late (or again): one that was counted missing has come after all.
        ++w.out_of_order;
        if (w.missing > 0) {
            --w.missing;
        }
    }
}

std::string TrafficStats::pad(size_t column, const std::string& text, bool right) {
    // Widths only grow and are kept between calls, so lines printed at successive intervals stay
    // aligned unless a wider value turns up.
    widths_[column] = std::max(widths_[column], tools::display_width(text));
    const size_t fill = widths_[column] - tools::display_width(text);
    return right ? std::string(fill, ' ') + text : text + std::string(fill, ' ');
}

std::string TrafficStats::writer_label(const Writer& w) const {
    return "writer " +
           (w.participant.empty() ? std::string("(unknown)") : "'" + tools::printable(w.participant) + "'");
}

std::vector<std::string> TrafficStats::build_lines(const std::string& stamp, double seconds) {
    // An interval of no length gives a rate of 0 instead of a division by zero.
    const auto rate = [seconds](uint64_t n) { return seconds > 0 ? static_cast<double>(n) / seconds : 0.0; };
    std::vector<std::string> lines;
    for (const auto& [key, s] : sources_) {
        std::string l = stamp + pad(kTopic, tools::printable(key.first)) + "  " +
                        pad(kName, tools::printable(key.second)) + "  " +
                        pad(kRate, fixed("%.1f", rate(s.counts.interval_messages)), true) + " msg/s  " +
                        pad(kByteRate, tools::human_bytes(rate(s.counts.interval_bytes)), true) + "/s  ";
        // A source heard only once has no gap yet, so dashes fill the same columns and the window
        // shows 0.
        if (s.gaps_s.empty()) {
            l += "mean " + pad(kHz, "-", true) + " Hz  min " + pad(kMin, "-", true) + " s  max " +
                 pad(kMax, "-", true) + " s  std dev " + pad(kSd, "-", true) + " s  window " +
                 pad(kWindow, "0", true);
        } else {
            double sum = 0;
            double lo = s.gaps_s.front();
            double hi = lo;
            for (const double g : s.gaps_s) {
                sum += g;
                lo = std::min(lo, g);
                hi = std::max(hi, g);
            }
            // These figures cover the look-back window, while the msg/s above covers the last
            // interval, so the two can differ. Gaps of 0.1 and 0.3 s give a mean of 0.2 s, shown
            // as 5.00 Hz, and a deviation of 0.1 s. Dividing by n makes the deviation of a single
            // gap 0.
            const double n = static_cast<double>(s.gaps_s.size());
            const double mean = sum / n;
            double var = 0;
            for (const double g : s.gaps_s) {
                var += (g - mean) * (g - mean);
            }
            const double sd = std::sqrt(var / n);
            // A mean of 0 arises when arrivals carry the same time; "inf" then avoids the
            // division. The window is shown in arrivals again, hence the 1 added to the number of
            // gaps.
            l += "mean " + pad(kHz, mean > 0 ? fixed("%.2f", 1.0 / mean) : "inf", true) + " Hz  min " +
                 pad(kMin, fixed("%.4f", lo), true) + " s  max " + pad(kMax, fixed("%.4f", hi), true) +
                 " s  std dev " + pad(kSd, fixed("%.4f", sd), true) + " s  window " +
                 pad(kWindow, std::to_string(s.gaps_s.size() + 1), true);
        }
        l += "  total " + std::to_string(s.counts.messages);
        lines.push_back(l);
    }
    for (const auto& [guid, w] : writers_) {
        std::string l = stamp + pad(kTopic, tools::printable(w.topic)) + "  " + pad(kName, writer_label(w)) +
                        "  " + pad(kRate, fixed("%.1f", rate(w.counts.interval_messages)), true) +
                        " msg/s  " + pad(kByteRate, tools::human_bytes(rate(w.counts.interval_bytes)), true) +
                        "/s  ";
        // Dashes tell "not counted" apart from a true 0, both for a pooled row and when gap
        // counting is off.
        if (count_gaps_ && !w.pooled) {
            l += "missing " + pad(kMissing, std::to_string(w.missing), true) + " in " +
                 pad(kGaps, std::to_string(w.gaps), true) + " gaps  out of order " +
                 pad(kOrder, std::to_string(w.out_of_order), true);
        } else {
            l += "missing " + pad(kMissing, "-", true) + " in " + pad(kGaps, "-", true) +
                 " gaps  out of order " + pad(kOrder, "-", true);
        }
        l += "  total " + pad(kTotal, std::to_string(w.counts.messages), true);
        if (!w.pooled) {
            l += "  " + tools::printable(guid);
        }
        lines.push_back(l);
    }
    return lines;
}

std::vector<std::string> TrafficStats::interval_lines(const std::string& stamp, double seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Twice: the first pass widens the columns, so that every line of this call has them.
    build_lines(stamp, seconds);
    auto lines = build_lines(stamp, seconds);
    // Zeroed under the same lock that covered the rendering, so each arrival falls into exactly
    // one interval. Rows are kept, and a source gone silent goes on showing with a rate of 0.0.
    for (auto& [key, s] : sources_) {
        s.counts.interval_messages = 0;
        s.counts.interval_bytes = 0;
    }
    for (auto& [guid, w] : writers_) {
        w.counts.interval_messages = 0;
        w.counts.interval_bytes = 0;
    }
    return lines;
}

std::vector<std::string> TrafficStats::total_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The totals measure their own widths and leave widths_ alone, so columns widened by the
    // interval lines do not affect them.
    size_t topic_width = 0;
    size_t name_width = 0;
    for (const auto& [key, s] : sources_) {
        topic_width = std::max(topic_width, tools::display_width(tools::printable(key.first)));
        name_width = std::max(name_width, tools::display_width(tools::printable(key.second)));
    }
    for (const auto& [guid, w] : writers_) {
        topic_width = std::max(topic_width, tools::display_width(tools::printable(w.topic)));
        name_width = std::max(name_width, tools::display_width(writer_label(w)));
    }
    const auto padded = [](const std::string& s, size_t width) {
        const size_t w = tools::display_width(s);
        // The test comes before the subtraction because the widths are unsigned and a negative
        // difference would wrap to a huge count.
        return w >= width ? s : s + std::string(width - w, ' ');
    };
    std::vector<std::string> lines;
    for (const auto& [key, s] : sources_) {
        lines.push_back("total  " + padded(tools::printable(key.first), topic_width) + "  " +
                        padded(tools::printable(key.second), name_width) + "  " +
                        plural(s.counts.messages, " message  ", " messages  ") +
                        plural(s.counts.bytes, " byte", " bytes"));
    }
    for (const auto& [guid, w] : writers_) {
        std::string l = "total  " + padded(tools::printable(w.topic), topic_width) + "  " +
                        padded(writer_label(w), name_width) + "  " +
                        plural(w.counts.messages, " message  ", " messages  ") +
                        plural(w.counts.bytes, " byte", " bytes");
        if (count_gaps_ && !w.pooled) {
            l += "  " + std::to_string(w.missing) + " missing in " + plural(w.gaps, " gap", " gaps") + "  " +
                 std::to_string(w.out_of_order) + " out of order  " + tools::printable(guid);
        }
        lines.push_back(l);
    }
    return lines;
}

}  // namespace bus_monitor
