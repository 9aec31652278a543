#include "participant/ParticipantSetup.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "VarnelTypes.h"
#include "participant/Security.h"
#include "participant/Transports.h"

namespace varnel {

namespace {

using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::dds::PARTICIPANT_QOS_DEFAULT;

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
        // The default socket buffers (Transports.h) also give room for the datagrams of dozens
        // of peers announcing at once: at 50 hosts the OS default overflowed.
        set_transports(setup.qos, nullptr, eprosima::fastdds::rtps::s_maximumInitialPeersRange);
        // Announcements and endpoint discovery by multicast where peers offer it: otherwise
        // every participant repeats its announcement unicast to each peer it knows, which
        // grows with the square of the bus (a discovery server's clients have no multicast).
        setup.qos.wire_protocol().builtin.avoid_builtin_multicast = false;
    }
    setup.scope = apply_security(setup.qos, name) ? scope + ", secured" : scope;

    setup.qos.name(name);
    set_lease(setup.qos, lease_ms);
    return setup;
}

}  // namespace varnel
