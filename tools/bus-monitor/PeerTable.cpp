#include "PeerTable.h"

#include <algorithm>
#include <array>

#include "Format.h"

namespace bus_monitor {

namespace {

std::string join(const std::set<std::string>& items) {
    if (items.empty()) {
        return "-";
    }
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : ", ") + i;
    }
    return out;
}

std::string qos(const PeerEvent& e) {
    std::string out;
    // A value the event leaves empty is skipped together with its comma: "reliable" and "XCDR1"
    // without a durability give "reliable, XCDR1".
    for (const std::string* part : {&e.reliability, &e.durability, &e.data_representation}) {
        if (!part->empty()) {
            out += (out.empty() ? "" : ", ") + tools::printable(*part);
        }
    }
    return out;
}

// Appends each row as "  name prefix  writes …  reads …", every column but the last padded
// to its widest cell (by what a terminal shows: names may hold multi-byte characters). The
// name and its prefix are one label, so one space parts them, two the other columns.
void lines_up(const std::vector<std::array<std::string, 4>>& rows, std::vector<std::string>& lines) {
    constexpr std::array<const char*, 3> gaps = {" ", "  ", "  "};
    std::array<size_t, 4> widths{};
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], tools::display_width(row[i]));
        }
    }
    for (const auto& row : rows) {
        std::string line = "  ";
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line.append(widths[i] - tools::display_width(row[i]), ' ');
                line += gaps[i];
            }
        }
        lines.push_back(line);
    }
}

}  // namespace

std::string PeerTable::label(const std::string& prefix) const {
    const auto it = peers_.find(prefix);
    const std::string name = it == peers_.end() ? std::string() : it->second.name;
    if (name.empty()) {
        return "(" + tools::printable(prefix) + ")";
    }
    // A name another participant also uses gets its prefix, so the two stay apart.
    const bool shared = std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) {
        // With two peers named 'cam', both are labelled with their prefix; once one is erased, the
        // other goes back to the bare name.
        return p.first != prefix && p.second.name == name;
    });
    return "'" + tools::printable(name) + "'" + (shared ? " (" + tools::printable(prefix) + ")" : "");
}

std::string PeerTable::apply(const PeerEvent& e, const std::string& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string& prefix = e.guid_prefix;
    using K = PeerEvent::Kind;
    if (e.kind == K::ParticipantLeft) {
        // A peer may leave before its name was learned, and the event's own name then stands in.
        // An entry made here lasts only until the erase below, which has to follow label because
        // label reads the name from the table.
        if (!peers_.count(prefix) || peers_[prefix].name.empty()) {
            peers_[prefix].name = e.participant;
        }
        const std::string who = label(prefix);
        peers_.erase(prefix);
        return stamp + "- " + who + " left" +
               (e.reason.empty() ? "" : " (" + tools::printable(e.reason) + ")");
    }
    // An endpoint event may carry a prefix the table does not hold yet. The lookup creates the
    // peer, and the first event with a participant name fills it in; an empty name never
    // overwrites a known one.
    Peer& peer = peers_[prefix];
    if (!e.participant.empty()) {
        peer.name = e.participant;
    }
    switch (e.kind) {
        case K::ParticipantJoined:
            return stamp + "+ " + label(prefix) + " joined (" + tools::printable(prefix) + ")";
        case K::WriterFound:
        case K::ReaderFound: {
            const bool writer = e.kind == K::WriterFound;
            // Keyed by GUID, so an endpoint announced again replaces its entry instead of adding a
            // second.
            peer.endpoints[e.guid] = {writer, e.topic, e.mismatch};
            const std::string details = qos(e);
            std::string line = stamp + "+ " + label(prefix) + (writer ? " writes '" : " reads '") +
                               tools::printable(e.topic) + "' (" + tools::printable(e.type_name) +
                               (details.empty() ? "" : "; " + details) + ")";
            if (!e.mismatch.empty()) {
                line += "  ✗ " + tools::printable(e.mismatch);
            }
            return line;
        }
        case K::WriterLost:
        case K::ReaderLost: {
            const bool writer = e.kind == K::WriterLost;
            peer.endpoints.erase(e.guid);
            return stamp + "- " + label(prefix) + (writer ? " stopped writing '" : " stopped reading '") +
                   tools::printable(e.topic) + "'";
        }
        case K::ParticipantLeft:
            break;
    }
    return stamp + "? " + label(prefix);
}

std::vector<std::string> PeerTable::listing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.push_back(std::to_string(peers_.size()) + (peers_.size() == 1 ? " peer" : " peers") +
                    " on the bus:");
    // Always with the prefix here: the listing is where one looks to tell peers apart.
    // Columns: name, GUID prefix, what it writes, what it reads; each but the last padded
    // to its widest cell, so that names of any length keep the prefixes and topics lined up.
    std::vector<std::array<std::string, 4>> rows;
    for (const auto& [prefix, peer] : peers_) {
        std::set<std::string> writes;
        std::set<std::string> reads;
        for (const auto& [guid, ep] : peer.endpoints) {
            const std::string t = tools::printable(ep.topic) + (ep.mismatch.empty() ? "" : " ✗");
            (ep.writer ? writes : reads).insert(t);
        }
        const std::string name = peer.name.empty() ? "(unnamed)" : "'" + tools::printable(peer.name) + "'";
        rows.push_back({name, tools::printable(prefix), "writes " + join(writes), "reads " + join(reads)});
    }
    lines_up(rows, lines);
    bool any_mismatch = false;
    for (const auto& [prefix, peer] : peers_) {
        for (const auto& [guid, ep] : peer.endpoints) {
            any_mismatch = any_mismatch || !ep.mismatch.empty();
        }
    }
    if (any_mismatch) {
        lines.push_back("  ✗: cannot match this bus (see its line above for why)");
    }
    return lines;
}

}  // namespace bus_monitor
