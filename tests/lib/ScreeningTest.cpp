// The screen in front of Fast DDS's UDP input: what conforming peers send passes, the
// datagrams that abort or stall Fast DDS 2.9.1 do not.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fastdds/rtps/transport/TCPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include "participant/Transports.h"
#include "workarounds/ScreeningTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes header() {
    Bytes d = {'R', 'T', 'P', 'S', 2, 3, 0x01, 0x0f};
    d.insert(d.end(), 12, 0xAB);  // GUID prefix
    return d;
}
void put16(Bytes& d, uint16_t v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& d, uint32_t v) {
    put16(d, static_cast<uint16_t>(v));
    put16(d, static_cast<uint16_t>(v >> 16));
}
void put_sequence(Bytes& d, uint64_t seq) {
    put32(d, static_cast<uint32_t>(seq >> 32));
    put32(d, static_cast<uint32_t>(seq));
}
Bytes submessage(uint8_t id, uint8_t flags, const Bytes& body) {
    Bytes d = {id, flags};
    put16(d, static_cast<uint16_t>(body.size()));
    d.insert(d.end(), body.begin(), body.end());
    return d;
}
Bytes heartbeat(uint64_t first, uint64_t last) {
    Bytes b(8, 0);
    put_sequence(b, first);
    put_sequence(b, last);
    put32(b, 1);
    return submessage(0x07, 0x01, b);
}
Bytes gap(uint64_t start, uint64_t base) {
    Bytes b(8, 0);
    put_sequence(b, start);
    put_sequence(b, base);
    put32(b, 0);
    return submessage(0x08, 0x01, b);
}
// A DATA_FRAG of fragments [first, first + count) of `fragment_size` bytes of a sample of
// `sample_size`, carrying `carried` bytes of them; with inline QoS (the sentinel only) when asked.
struct Frag {
    uint32_t first = 1;
    uint16_t count = 1;
    uint16_t fragment_size = 1;
    uint32_t sample_size = 1;
    size_t carried = 4;
    bool inline_qos = true;
};
Bytes data_frag(const Frag& f) {
    Bytes b;
    put16(b, 0);
    put16(b, 28);
    b.insert(b.end(), 8, 0);
    put_sequence(b, 1);
    put32(b, f.first);
    put16(b, f.count);
    put16(b, f.fragment_size);
    put32(b, f.sample_size);
    if (f.inline_qos) {
        put32(b, 1);  // the sentinel
    }
    b.insert(b.end(), f.carried, 0x5A);
    return submessage(0x16, f.inline_qos ? 0x03 : 0x01, b);
}
Bytes data_frag(bool with_payload) {
    return data_frag(Frag{1, 1, 1, 1, with_payload ? 4u : 0u, true});
}
Bytes message(std::initializer_list<Bytes> parts) {
    Bytes d = header();
    for (const auto& p : parts) {
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

TEST(Screening, PassesWhatPeersSendAndStopsThePoison) {
    const Bytes statistics = submessage(0x80, 0x01, Bytes(16, 0));
    const Bytes pad = submessage(0x01, 0x01, {});
    struct Case {
        const char* name;
        Bytes datagram;
        bool passes;
    };
    const uint64_t far = uint64_t{1} << 40;
    const std::vector<Case> cases = {
        {"heartbeat", message({heartbeat(1, 5)}), true},
        {"gap", message({gap(3, 4)}), true},
        {"statistics last", message({pad, statistics}), true},
        {"data frag with payload", message({data_frag(true)}), true},
        {"header only", header(), true},
        {"not RTPS", Bytes(24, 0), false},
        {"too short", Bytes{'R', 'T', 'P', 'S'}, false},
        {"submessage past the end",
         [] {
             auto d = message({heartbeat(1, 5)});
             d.resize(d.size() - 3);
             return d;
         }(),
         false},
        {"statistics not last", message({statistics, pad}), false},
        {"data frag with inline QoS and no payload", message({data_frag(false)}), false},
        // A sample of 10,000 bytes in fragments of 1,000: the middle and the last ones whole.
        {"data frag in the middle", message({data_frag(Frag{4, 2, 1000, 10000, 2000, false})}), true},
        {"data frag ending a sample", message({data_frag(Frag{10, 1, 1000, 9500, 500, false})}), true},
        {"data frag ending a sample short", message({data_frag(Frag{1, 10, 1000, 10000, 500, false})}),
         false},
        {"data frag in the middle short", message({data_frag(Frag{4, 2, 1000, 10000, 1999, false})}), false},
        {"data frag of 16 MiB carrying 8 bytes",
         message({data_frag(Frag{1, 256, 65535, 16u << 20, 8, false})}), false},
        {"data frag beyond its sample", message({data_frag(Frag{10, 2, 1000, 10000, 2000, false})}), false},
        {"data frag number 0", message({data_frag(Frag{0, 1, 1000, 10000, 1000, false})}), false},
        {"data frag of size 0", message({data_frag(Frag{1, 1, 0, 10000, 1000, false})}), false},
        {"data frag cut short", message({submessage(0x16, 0x01, Bytes(20, 0))}), false},
        {"data frag with the key flag",
         [] {
             auto d = message({data_frag(Frag{10, 1, 1000, 9500, 500, false})});
             d[20 + 1] |= 0x04;  // the submessage's flags
             return d;
         }(),
         false},
        {"heartbeat 2^40 ahead", message({heartbeat(far, far)}), false},
        {"gap 2^40 ahead", message({gap(1, far)}), false},
        {"negative sequence", message({heartbeat(1, uint64_t{0x80000000} << 32)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(varnel::datagram_acceptable(c.datagram.data(), c.datagram.size(), why), c.passes) << why;
        EXPECT_EQ(why.empty(), c.passes);
    }
}

// An XML profile chooses its own transports; the screen goes in front of its UDP ones, and
// what it cannot cover is named for the log.
TEST(Screening, CoversTheUdpTransportsOfAnXmlProfile) {
    namespace rtps = eprosima::fastdds::rtps;
    using Descriptors = std::vector<std::shared_ptr<rtps::TransportDescriptorInterface>>;
    // The counts are what the transport list must hold after screening, and unscreened is the text
    // returned for transports left uncovered.
    struct Case {
        const char* name;
        bool builtin;
        Descriptors user;
        size_t screened, shared_memory;
        std::string unscreened;
    };
    const std::vector<Case> cases = {
        {"built-in transports", true, {}, 1, 1, ""},
        {"UDPv4 and UDPv6",
         false,
         {std::make_shared<rtps::UDPv4TransportDescriptor>(),
          std::make_shared<rtps::UDPv6TransportDescriptor>()},
         2,
         0,
         ""},
        {"shared memory alone", false, {std::make_shared<rtps::SharedMemTransportDescriptor>()}, 0, 1, ""},
        {"TCP beside UDP",
         false,
         {std::make_shared<rtps::TCPv4TransportDescriptor>(),
          std::make_shared<rtps::UDPv4TransportDescriptor>()},
         1,
         0,
         "TCP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        eprosima::fastdds::dds::DomainParticipantQos qos;
        qos.transport().use_builtin_transports = c.builtin;
        qos.transport().user_transports = c.user;
        EXPECT_EQ(varnel::screen_profile_transports(qos), c.unscreened);
        // The flag must be off even where it started on, or Fast DDS would add its own unscreened
        // UDP transport beside the listed ones. In the built-in case the list starts empty and
        // ends with one screened and one shared-memory transport.
        EXPECT_FALSE(qos.transport().use_builtin_transports);
        size_t screened = 0, shared_memory = 0, udp_bare = 0;
        for (const auto& t : qos.transport().user_transports) {
            screened += std::dynamic_pointer_cast<varnel::ScreeningTransportDescriptor>(t) != nullptr;
            shared_memory += std::dynamic_pointer_cast<rtps::SharedMemTransportDescriptor>(t) != nullptr;
            // A screened UDP transport does not match here, because the list then holds the
            // wrapper and not the UDP descriptor.
            udp_bare += std::dynamic_pointer_cast<rtps::UDPv4TransportDescriptor>(t) != nullptr ||
                        std::dynamic_pointer_cast<rtps::UDPv6TransportDescriptor>(t) != nullptr;
        }
        EXPECT_EQ(screened, c.screened);
        EXPECT_EQ(shared_memory, c.shared_memory);
        EXPECT_EQ(udp_bare, 0u) << "a UDP transport left unscreened";
        // Screening twice changes nothing.
        const size_t before = qos.transport().user_transports.size();
        EXPECT_EQ(varnel::screen_profile_transports(qos), c.unscreened);
        EXPECT_EQ(qos.transport().user_transports.size(), before);
    }
}

}  // namespace
