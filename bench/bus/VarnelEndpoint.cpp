#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Endpoint.h"
#include "Varnel.h"

namespace bench {

namespace {

const std::string kDestination = "bench";
const std::string kKind = "bench";
const std::string kEmpty;

// Only what points at a fault reaches the console; joins, matches, peers leaving at the
// end and Fast DDS's warnings about them are expected.
void log_problems(const std::string& text) {
    if (text.rfind("Fast DDS error", 0) == 0 || text.find("lost samples") != std::string::npos ||
        text.find("threw") != std::string::npos || text.find("dropped") != std::string::npos) {
        const std::string line = "varnel-bench: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

// Varnel takes VARNEL_SECURITY from the environment as each participant joins, and the
// bench's processes hold open and secured ways side by side: the variable names the keystore
// only while a secured way joins (endpoints are made one after another on one thread), and is
// empty, which is open, otherwise. It stays set throughout (bench::open_by_default), so that
// changing it replaces one entry, as glibc does in place, and never moves the environment
// under a Fast DDS thread that reads it.
std::unique_ptr<Varnel> join(const Way& way, const EndpointConfig& config) {
    if (!way.secured) {
        return std::make_unique<Varnel>(config.domain, 3000, config.name, log_problems);
    }
    if (config.keystore.empty()) {
        throw std::invalid_argument("varnel-bench: way '" + way.name + "' is secured but has no keystore");
    }
    ::setenv("VARNEL_SECURITY", config.keystore.c_str(), 1);
    try {
        auto bus = std::make_unique<Varnel>(config.domain, 3000, config.name, log_problems);
        ::setenv("VARNEL_SECURITY", "", 1);
        return bus;
    } catch (...) {
        ::setenv("VARNEL_SECURITY", "", 1);
        throw;
    }
}

class VarnelEndpoint : public Endpoint {
public:
    VarnelEndpoint(const Way& way, const EndpointConfig& config, Receive receive)
        : name_(config.name), out_topic_(config.out_topic), bus_(join(way, config)) {
        bus_->create_pub(out_topic_);
        bus_->create_sub(config.in_topic,
                         [receive = std::move(receive)](std::string, std::string, std::string, std::string,
                                                        std::string, std::vector<uint8_t>& payload) {
                             receive(payload.data(), payload.size());
                         },
                         way.filtered ? "dest = 'bench'" : "", {});
    }

    uint8_t* buffer(size_t size) override {
        if (buffer_.size() < size) {
            buffer_.resize(size);
        }
        return buffer_.data();
    }

    void send(size_t size) override {
        bus_->publish(out_topic_, name_, kDestination, kKind, buffer_.data(), size, kEmpty, kEmpty);
    }

private:
    std::string name_;
    std::string out_topic_;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<Varnel> bus_;
};

}  // namespace

void open_by_default() {
    ::setenv("VARNEL_SECURITY", "", 1);
}

std::unique_ptr<Endpoint> make_varnel_endpoint(const Way& way, const EndpointConfig& config,
                                               Endpoint::Receive receive) {
    return std::make_unique<VarnelEndpoint>(way, config, std::move(receive));
}

}  // namespace bench
