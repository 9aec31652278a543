#include "Scope.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "Transports.h"
#include "Varnel.h"

namespace varnel {

namespace {

using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::dds::PARTICIPANT_QOS_DEFAULT;

// Room for the datagrams of dozens of peers announcing themselves at once (the OS default of
// 208 KiB overflows at 50 hosts, and each drop costs a repair round); the kernel caps it.
constexpr uint64_t kNetworkSocketBuffer = 4 * 1024 * 1024;

uint32_t network_socket_buffer() {
    uint64_t cap = kNetworkSocketBuffer;
    for (const char* limit : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
        uint64_t value = 0;
        if (std::ifstream(limit) >> value && value > 0) {
            cap = std::min(cap, value);
        }
    }
    return static_cast<uint32_t>(cap);
}

bool xml_profile_present() {
    if (const char* file = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"); file && *file) {
        return true;
    }
    return std::ifstream("DEFAULT_FASTRTPS_PROFILES.xml").good();
}

}  // namespace

ParticipantSetup participant_setup(const std::string& name, uint16_t lease_ms, uint32_t domain) {
    if (lease_ms == 0) {
        throw VarnelError(VarnelError::Kind::InvalidArgument,
                          "Varnel: cannot join the bus as '" + name + "': a lease of 0 ms is not valid");
    }
    const char* scope_env = std::getenv("VARNEL_SCOPE");
    std::string scope = scope_env && *scope_env ? scope_env : "host";
    if (scope != "host" && scope != "network") {
        throw VarnelError(VarnelError::Kind::InvalidArgument, "Varnel: cannot join the bus as '" + name +
                                                                  "': VARNEL_SCOPE='" + scope +
                                                                  "' is neither 'host' nor 'network'");
    }

    ParticipantSetup setup;
    auto* factory = DomainParticipantFactory::get_instance();
    if (xml_profile_present()) {
        factory->load_profiles();
        const DomainParticipantQos& from_xml = factory->get_default_participant_qos();
        if (!(from_xml == PARTICIPANT_QOS_DEFAULT)) {
            setup.qos = from_xml;
            scope = "XML profile";
            setup.unscreened = screen_profile_transports(setup.qos);
        }
    }
    if (scope == "host") {
        make_host_only(setup.qos, domain);
    } else if (scope == "network") {
        TransportSettings settings;
        settings.socket_buffer = network_socket_buffer();
        set_transports(setup.qos, nullptr, eprosima::fastdds::rtps::s_maximumInitialPeersRange, settings);
        // Announcements and endpoint discovery by multicast where peers offer it: otherwise
        // every participant repeats its announcement unicast to each peer it knows, which
        // grows with the square of the bus (a discovery server's clients have no multicast).
        setup.qos.wire_protocol().builtin.avoid_builtin_multicast = false;
    }
    setup.scope = scope;

    setup.qos.name(name);
    set_lease(setup.qos, lease_ms);
    return setup;
}

}  // namespace varnel
