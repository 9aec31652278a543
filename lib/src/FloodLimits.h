// How the parts of a Varnel hand it log lines. A line that a peer can cause over and over
// (undecodable samples and datagrams, handler exceptions, peers joining and leaving in a storm,
// matches, any line of Fast DDS's: LogRouter::flood_kind) names its flood kind: at most `burst`
// lines a second of each kind reach the LogHandler, all kinds together within a total budget,
// and the others are counted in one line a second later (HandlerThread.h).
#pragma once

#include <functional>
#include <string>

namespace varnel {

struct Flood {
    std::string key;   // lines with the same key are held back together; "" never are
    std::string what;  // for the count, after "N more ": e.g. "peers joined"
    // Lines of the kind let through in a second. Data a peer sends gets 1; discovery events get
    // more, so that the ordinary start of a few dozen peers is still told peer by peer.
    unsigned burst = 1;
};

// The burst of peer and match events.
constexpr unsigned kDiscoveryBurst = 50;

using LogFn = std::function<void(const std::string& text, const Flood& flood)>;

}  // namespace varnel
