#include "Mutator.h"

#include <algorithm>
#include <cstring>

namespace rel {

namespace {

constexpr uint32_t kEdgeValues[] = {
    0, 1, 2, 3, 4, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
// Submessage ids of RTPS 2.x, the security ones, and a few that mean nothing.
constexpr uint8_t kSubmessageIds[] = {0x00, 0x01, 0x06, 0x07, 0x08, 0x09, 0x0c, 0x0d, 0x0e, 0x0f, 0x11,
                                      0x12, 0x13, 0x15, 0x16, 0x30, 0x31, 0x32, 0x33, 0x7f, 0x80, 0xff};
constexpr size_t kRtpsHeader = 20;

// Offsets of the submessage headers, read the way a receiver reads them.
std::vector<size_t> submessages(const std::vector<uint8_t>& v) {
    std::vector<size_t> offsets;
    size_t pos = kRtpsHeader;
    while (pos + 4 <= v.size()) {
        offsets.push_back(pos);
        const bool little = (v[pos + 1] & 1) != 0;
        const uint16_t len = little ? static_cast<uint16_t>(v[pos + 2] | v[pos + 3] << 8)
                                    : static_cast<uint16_t>(v[pos + 2] << 8 | v[pos + 3]);
        if (len == 0) {
            break;
        }
        pos += 4 + len;
    }
    return offsets;
}

}  // namespace

std::vector<uint8_t> Mutator::random_bytes(size_t max_size) {
    std::vector<uint8_t> v(below(max_size + 1));
    for (auto& b : v) {
        b = static_cast<uint8_t>(below(256));
    }
    return v;
}

void Mutator::edit(std::vector<uint8_t>& v) {
    switch (below(8)) {
        case 0:  // flip one bit
            if (!v.empty()) {
                v[below(v.size())] ^= static_cast<uint8_t>(1u << below(8));
            }
            break;
        case 1:  // a random byte
            if (!v.empty()) {
                v[below(v.size())] = static_cast<uint8_t>(below(256));
            }
            break;
        case 2:  // an aligned 32-bit field to an edge value, in either byte order
            if (v.size() >= 4) {
                const size_t at = below(v.size() / 4) * 4;
                uint32_t value = kEdgeValues[below(std::size(kEdgeValues))];
                if (below(2) == 0) {
                    value = __builtin_bswap32(value);
                }
                std::memcpy(v.data() + at, &value, 4);
            }
            break;
        case 3:  // truncate
            v.resize(below(v.size() + 1));
            break;
        case 4: {  // extend with random bytes
            const auto more = random_bytes(64);
            v.insert(v.end(), more.begin(), more.end());
            break;
        }
        case 5:  // remove a span
            if (!v.empty()) {
                const size_t at = below(v.size());
                const size_t n = std::min<size_t>(v.size() - at, 1 + below(16));
                v.erase(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
            }
            break;
        case 6:  // repeat a span
            if (!v.empty() && v.size() < 70000) {
                const size_t at = below(v.size());
                const size_t n = std::min<size_t>(v.size() - at, 1 + below(64));
                std::vector<uint8_t> span(v.begin() + static_cast<long>(at),
                                          v.begin() + static_cast<long>(at + n));
                v.insert(v.begin() + static_cast<long>(at), span.begin(), span.end());
            }
            break;
        default:  // zero a span
            if (!v.empty()) {
                const size_t at = below(v.size());
                const size_t n = std::min<size_t>(v.size() - at, 1 + below(32));
                std::fill_n(v.begin() + static_cast<long>(at), n, 0);
            }
            break;
    }
}

void Mutator::edit_rtps(std::vector<uint8_t>& v) {
    const auto subs = submessages(v);
    if (subs.empty() || below(5) == 0) {
        edit(v);
        return;
    }
    const size_t at = subs[below(subs.size())];
    switch (below(7)) {
        case 0:
            v[at] = kSubmessageIds[below(std::size(kSubmessageIds))];
            break;
        case 1:  // flags, the endianness bit among them
            v[at + 1] ^= static_cast<uint8_t>(1u << below(8));
            break;
        case 2: {  // the length: an edge value, or off by a little
            const uint16_t edges[] = {0, 1, 3, 4, 0x7fff, 0xfffc, 0xffff};
            uint16_t len = edges[below(std::size(edges))];
            if (below(2) == 0) {
                const uint16_t old = static_cast<uint16_t>(v[at + 2] | v[at + 3] << 8);
                len = static_cast<uint16_t>(old + static_cast<int>(below(17)) - 8);
            }
            v[at + 2] = static_cast<uint8_t>(len);
            v[at + 3] = static_cast<uint8_t>(len >> 8);
            break;
        }
        case 3:  // cut at or near a submessage boundary
            v.resize(std::min(v.size(), at + below(12)));
            break;
        case 4: {  // the same submessage many times
            const size_t end = std::min(v.size(), at + 4 + static_cast<size_t>(v[at + 2] | v[at + 3] << 8));
            std::vector<uint8_t> sub(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(end));
            for (uint64_t i = 0, n = 1 + below(40); i < n && v.size() < 65000; ++i) {
                v.insert(v.end(), sub.begin(), sub.end());
            }
            break;
        }
        case 5:  // the message header: magic, version, vendor or GUID prefix
            v[below(kRtpsHeader)] = static_cast<uint8_t>(below(256));
            break;
        default: {  // a field inside the submessage body to an edge value
            const size_t body = at + 4;
            if (body + 4 <= v.size()) {
                const size_t field = body + below(std::min<size_t>(v.size() - body - 3, 64) / 4 + 1) * 4;
                if (field + 4 <= v.size()) {
                    const uint32_t value = kEdgeValues[below(std::size(kEdgeValues))];
                    std::memcpy(v.data() + field, &value, 4);
                }
            }
            break;
        }
    }
}

std::vector<uint8_t> Mutator::mutate(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> v = input;
    for (uint64_t i = 0, n = 1 + below(4); i < n; ++i) {
        edit(v);
    }
    return v;
}

std::vector<uint8_t> Mutator::mutate_rtps(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> v = datagram;
    for (uint64_t i = 0, n = 1 + below(4); i < n; ++i) {
        edit_rtps(v);
    }
    return v;
}

}  // namespace rel
