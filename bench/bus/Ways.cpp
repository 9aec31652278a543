#include <stdexcept>

#include "Endpoint.h"

namespace bench {

namespace {

// Parses a whole decimal number and checks it against both bounds, which are allowed values
// themselves. The option's name serves only the error message.
int64_t number(const std::string& way, const std::string& option, const std::string& value, int64_t least,
               int64_t most) {
    size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // stoll stops at the first character it cannot use, so "10x" leaves used at 2 against a size
    // of 3 and is refused. Text that does not parse at all, or overflows, arrives here with used
    // at 0.
    if (used != value.size() || n < least || n > most) {
        throw std::invalid_argument("way '" + way + "': " + option + " needs a number from " +
                                    std::to_string(least) + " to " + std::to_string(most) + ", not '" +
                                    value + "'");
    }
    return n;
}

int32_t positive(const std::string& way, const std::string& option, const std::string& value) {
    // The upper bound of a million keeps the cast to 32 bits lossless.
    return static_cast<int32_t>(number(way, option, value, 1, 1000000));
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
        if (key == "secure") {
            if (!w.varnel) {
                throw std::invalid_argument("way '" + name +
                                            "': 'secure' is Varnel's (VARNEL_SECURITY), not raw Fast DDS's");
            }
            w.secured = true;
            continue;
        }
        if (w.varnel) {
            throw std::invalid_argument("way '" + name +
                                        "': Varnel's QoS is its own; only 'filter' and 'secure' apply");
        }
        if (key == "handoff") {
            w.handoff = true;
        } else if (key == "follow") {
            w.handoff = w.follow = true;
        } else if (key == "depth") {
            w.history = w.writer_history = positive(name, key, value);
        } else if (key == "hb") {
            w.heartbeat_ms = positive(name, key, value);
        } else if (key == "queue") {
            w.port_queue = positive(name, key, value);
        } else if (key == "udp") {
            w.shared_memory = false;
        } else if (key == "noprealloc") {
            w.preallocate = false;
        } else if (key == "nopiggyback") {
            w.piggyback = false;
        } else if (key == "async") {
            w.asynchronous = true;
        } else if (key == "spin") {
            w.spin_us = static_cast<int32_t>(number(name, key, value, 0, 100000));
        } else if (key == "nack") {
            w.nack_suppression_ms = static_cast<int32_t>(number(name, key, value, 0, 1000000));
        } else if (key == "hbresp") {
            w.heartbeat_response_ms = static_cast<int32_t>(number(name, key, value, 0, 1000000));
        } else if (key == "sockbuf") {
            w.receive_buffer = static_cast<uint32_t>(number(name, key, value, 0, 64 << 20));
            w.send_buffer = w.receive_buffer;
        } else if (key == "sndbuf") {
            w.send_buffer = static_cast<uint32_t>(number(name, key, value, 0, 64 << 20));
        } else if (key == "untuned") {
            w.heartbeat_ms = 100;
            w.nack_suppression_ms = 0;
            w.heartbeat_response_ms = 5;
            w.receive_buffer = 0;
            w.send_buffer = 0;
        } else if (key == "best") {
            w.heartbeat_ms = 5;
            w.nack_suppression_ms = 5;
            w.heartbeat_response_ms = 0;
            w.receive_buffer = 4 << 20;
            w.send_buffer = 4 << 20;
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
