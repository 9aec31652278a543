// What each scope asks of Fast DDS: socket buffers of 4 MiB within the kernel's cap in both
// (large samples and bursts of peers), and in network scope, for a bus of many hosts,
// announcements by multicast (not repeated unicast to every peer).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <fastdds/rtps/transport/ChainingTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include "participant/ParticipantSetup.h"

namespace {

namespace rtps = eprosima::fastdds::rtps;

uint64_t kernel_limit(const char* path) {
    uint64_t v = 0;
    std::ifstream(path) >> v;
    return v;
}

const rtps::UDPv4TransportDescriptor* udp_of(const varnel::ParticipantSetup& setup) {
    for (const auto& t : setup.qos.transport().user_transports) {
        auto chained = std::dynamic_pointer_cast<rtps::ChainingTransportDescriptor>(t);
        if (chained) {
            if (auto udp = std::dynamic_pointer_cast<rtps::UDPv4TransportDescriptor>(
                    chained->low_level_descriptor)) {
                return udp.get();
            }
        }
    }
    return nullptr;
}

TEST(Scope, SocketsAreSizedWithinTheKernelsCapAndNetworkScopeAnnouncesByMulticast) {
    struct Case {
        const char* scope;
        bool multicast_announcements;
    };
    for (const Case c : {Case{"host", false}, Case{"network", true}}) {
        SCOPED_TRACE(c.scope);
        ::setenv("VARNEL_SCOPE", c.scope, 1);
        const auto setup = varnel::participant_setup("scope_test", 3000, 0);
        ::unsetenv("VARNEL_SCOPE");
        const auto* udp = udp_of(setup);
        ASSERT_NE(udp, nullptr) << "no screened UDPv4 transport";
        EXPECT_EQ(!setup.qos.wire_protocol().builtin.avoid_builtin_multicast, c.multicast_announcements);
        const uint64_t rmem_max = kernel_limit("/proc/sys/net/core/rmem_max");
        const uint64_t wmem_max = kernel_limit("/proc/sys/net/core/wmem_max");
        EXPECT_LE(udp->receiveBufferSize, rmem_max);
        EXPECT_LE(udp->sendBufferSize, wmem_max);
        // 4 MiB, unless the kernel allows less.
        EXPECT_EQ(udp->receiveBufferSize, std::min<uint64_t>({4u << 20, rmem_max, wmem_max}));
    }
}

}  // namespace
