// The keystore of the secured ways: made by the keystore tool's own code in a fresh temporary
// directory for one run, and removed with it.
#pragma once

#include <string>

#include "Endpoint.h"

namespace bench {

class BenchKeystore {
public:
    // Throws std::runtime_error naming what failed.
    BenchKeystore();
    ~BenchKeystore();
    BenchKeystore(const BenchKeystore&) = delete;
    BenchKeystore& operator=(const BenchKeystore&) = delete;

    // An identity for `config.name` that may publish its out topic and subscribe to its in
    // topic, and nothing else, as a real deployment would grant.
    void grant(const EndpointConfig& config);

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace bench
