// Deterministic mutations of byte strings for the bad-input tests: the same seed gives the
// same inputs, so a failure can be replayed.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace rel {

class Mutator {
public:
    explicit Mutator(uint64_t seed) : random_(seed) {}

    uint64_t below(uint64_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random_);
    }

    // A copy of `input` with one to four edits: flipped bits, random bytes, 32-bit fields set
    // to edge values, truncation, extension, and spans removed or repeated.
    std::vector<uint8_t> mutate(const std::vector<uint8_t>& input);

    // For RTPS datagrams: the edits above, and edits aimed at the submessage headers
    // (ids, flags, lengths), at submessage boundaries and at the message header.
    std::vector<uint8_t> mutate_rtps(const std::vector<uint8_t>& datagram);

    std::vector<uint8_t> random_bytes(size_t max_size);

private:
    void edit(std::vector<uint8_t>& v);
    void edit_rtps(std::vector<uint8_t>& v);

    std::mt19937_64 random_;
};

}  // namespace rel
