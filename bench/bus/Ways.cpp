#include <stdexcept>

#include "Endpoint.h"

namespace bench {

namespace {

int32_t positive(const std::string& way, const std::string& option, const std::string& value) {
    size_t used = 0;
    long n = 0;
    try {
        n = std::stol(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != value.size() || n <= 0 || n > 1000000) {
        throw std::invalid_argument("way '" + way + "': " + option + " needs a positive number, not '" +
                                    value + "'");
    }
    return static_cast<int32_t>(n);
}

}  // namespace

Way way_named(const std::string& name) {
    Way w;
    w.name = name;
    const size_t colon = name.find(':');
    const std::string base = name.substr(0, colon);
    if (base == "varnel") {
        w.varnel = true;
    } else if (base != "fastdds") {
        throw std::invalid_argument("way '" + name + "': it starts with neither 'varnel' nor 'fastdds'");
    }
    if (colon == std::string::npos) {
        return w;
    }
    std::string rest = name.substr(colon + 1);
    while (!rest.empty()) {
        const size_t colon_next = rest.find(':');
        const std::string item = rest.substr(0, colon_next);
        rest = colon_next == std::string::npos ? "" : rest.substr(colon_next + 1);
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "filter") {
            w.filtered = true;
            continue;
        }
        if (w.varnel) {
            throw std::invalid_argument("way '" + name + "': Varnel's QoS is its own; only 'filter' applies");
        }
        if (key == "handoff") {
            w.handoff = true;
        } else if (key == "depth") {
            w.history = positive(name, key, value);
        } else if (key == "hb") {
            w.heartbeat_ms = positive(name, key, value);
        } else if (key == "queue") {
            w.port_queue = positive(name, key, value);
        } else if (key == "udp") {
            w.shared_memory = false;
        } else if (key == "nopiggyback") {
            w.piggyback = false;
        } else if (key == "async") {
            w.asynchronous = true;
        } else {
            throw std::invalid_argument("way '" + name + "': unknown change '" + item + "'");
        }
    }
    return w;
}

std::unique_ptr<Endpoint> make_endpoint(const Way& way, const EndpointConfig& config,
                                        Endpoint::Receive receive) {
    return way.varnel ? make_varnel_endpoint(way, config, std::move(receive))
                      : make_fastdds_endpoint(way, config, std::move(receive));
}

}  // namespace bench
