#include "PeerTable.h"

#include <algorithm>

#include "Format.h"

namespace bus_monitor {

namespace {

std::string join(const std::set<std::string>& items) {
    if (items.empty()) {
        return "-";
    }
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : ", ") + tools::printable(i);
    }
    return out;
}

// The topics of a peer's endpoints, rebuilt after one went away (two writers may share a topic).
void recount(std::map<std::string, std::pair<bool, std::string>>& endpoints, std::set<std::string>& writes,
             std::set<std::string>& reads) {
    writes.clear();
    reads.clear();
    for (const auto& [guid, e] : endpoints) {
        (e.first ? writes : reads).insert(e.second);
    }
}

}  // namespace

std::string guid_prefix(const std::string& guid) {
    return guid.substr(0, guid.find('|'));
}

std::string PeerTable::label(const Peer& peer, const std::string& prefix) {
    return peer.name.empty() ? "(" + prefix + ")" : "'" + tools::printable(peer.name) + "'";
}

std::string PeerTable::apply(const PeerEvent& e, std::chrono::system_clock::time_point when) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string prefix = guid_prefix(e.guid);
    const std::string stamp = tools::local_time(when) + "  ";
    using K = PeerEvent::Kind;
    if (e.kind == K::ParticipantLeft) {
        Peer gone = peers_.count(prefix) ? peers_[prefix] : Peer{};
        if (gone.name.empty()) {
            gone.name = e.participant;
        }
        peers_.erase(prefix);
        return stamp + "- " + label(gone, prefix) + " left" + (e.reason.empty() ? "" : " (" + e.reason + ")");
    }
    Peer& peer = peers_[prefix];
    if (!e.participant.empty()) {
        peer.name = e.participant;
    }
    switch (e.kind) {
        case K::ParticipantJoined:
            return stamp + "+ " + label(peer, prefix) + " joined (" + prefix + ")";
        case K::WriterFound:
        case K::ReaderFound: {
            const bool writer = e.kind == K::WriterFound;
            peer.endpoints[e.guid] = {writer, e.topic};
            (writer ? peer.writes : peer.reads).insert(e.topic);
            return stamp + "+ " + label(peer, prefix) + (writer ? " writes '" : " reads '") +
                   tools::printable(e.topic) + "' (" + tools::printable(e.type_name) + ")";
        }
        case K::WriterLost:
        case K::ReaderLost: {
            const bool writer = e.kind == K::WriterLost;
            peer.endpoints.erase(e.guid);
            recount(peer.endpoints, peer.writes, peer.reads);
            return stamp + "- " + label(peer, prefix) +
                   (writer ? " stopped writing '" : " stopped reading '") + tools::printable(e.topic) + "'";
        }
        case K::ParticipantLeft:
            break;
    }
    return stamp + "? " + label(peer, prefix);
}

std::vector<std::string> PeerTable::listing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.push_back(std::to_string(peers_.size()) + (peers_.size() == 1 ? " peer" : " peers") +
                    " on the bus:");
    size_t width = 0;
    for (const auto& [prefix, peer] : peers_) {
        width = std::max(width, label(peer, prefix).size());
    }
    for (const auto& [prefix, peer] : peers_) {
        std::string l = label(peer, prefix);
        l.append(width - l.size(), ' ');
        lines.push_back("  " + l + "  writes " + join(peer.writes) + "  reads " + join(peer.reads));
    }
    return lines;
}

}  // namespace bus_monitor
