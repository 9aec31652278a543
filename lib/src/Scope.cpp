#include "Scope.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include "ScreeningTransport.h"
#include "Varnel.h"

namespace varnel {

namespace {

using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastdds::dds::PARTICIPANT_QOS_DEFAULT;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

constexpr uint32_t kSharedMemorySegment = 8 * 1024 * 1024;
constexpr uint32_t kSharedMemoryPortQueue = 16384;

Locator_t loopback() {
    Locator_t loc;  // port 0: Fast DDS fills in the well-known ports
    loc.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(loc, 127, 0, 0, 1);
    return loc;
}

// Shared memory and UDPv4 (screened), as Fast DDS's built-in transports but tuned; UDP only
// on `interface` when one is given.
void set_transports(DomainParticipantQos& qos, const char* interface, uint32_t initial_peers) {
    auto& transport = qos.transport();
    transport.use_builtin_transports = false;
    transport.user_transports.clear();
    auto shm = std::make_shared<eprosima::fastdds::rtps::SharedMemTransportDescriptor>();
    // A sample goes out as all its fragments at once; in the default 512 KiB segment a
    // 1 MiB message overwrites its own fragments and gets through only after repairs.
    shm->segment_size(kSharedMemorySegment);
    // The default queue of 512 messages per port overflows in bursts, and reliable repair then
    // runs at the heartbeat rate: a fifth of the throughput.
    shm->port_queue_capacity(kSharedMemoryPortQueue);
    transport.user_transports.push_back(shm);
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    if (interface != nullptr) {
        udp->interfaceWhiteList = {interface};
    }
    udp->maxInitialPeersRange = initial_peers;
    transport.user_transports.push_back(std::make_shared<ScreeningTransportDescriptor>(udp));
}

void make_host_only(DomainParticipantQos& qos, uint32_t domain) {
    set_transports(qos, "127.0.0.1", host_peer_indexes(domain));

    auto& builtin = qos.wire_protocol().builtin;
    builtin.metatrafficMulticastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.push_back(loopback());
    builtin.initialPeersList.clear();
    builtin.initialPeersList.push_back(loopback());
    qos.wire_protocol().default_multicast_locator_list.clear();
}

bool xml_profile_present() {
    if (const char* file = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE"); file && *file) {
        return true;
    }
    return std::ifstream("DEFAULT_FASTRTPS_PROFILES.xml").good();
}

}  // namespace

uint32_t host_peer_indexes(uint32_t domain) {
    // The user-traffic port of index i is 7400 + 250·domain + 11 + 2·i.
    const int64_t room = (65535 - (7400 + 250 * static_cast<int64_t>(domain) + 11)) / 2 + 1;
    return static_cast<uint32_t>(std::clamp<int64_t>(room, 1, kHostPeerIndexes));
}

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
        }
    }
    if (scope == "host") {
        make_host_only(setup.qos, domain);
    } else if (scope == "network") {
        set_transports(setup.qos, nullptr, eprosima::fastdds::rtps::s_maximumInitialPeersRange);
    }
    setup.scope = scope;

    setup.qos.name(name);
    auto& discovery = setup.qos.wire_protocol().builtin.discovery_config;
    discovery.leaseDuration = eprosima::fastrtps::Duration_t(lease_ms / 1000, (lease_ms % 1000) * 1000000u);
    const uint32_t period_ms = lease_ms / 3 > 0 ? lease_ms / 3 : 1;
    discovery.leaseDuration_announcementperiod =
        eprosima::fastrtps::Duration_t(period_ms / 1000, (period_ms % 1000) * 1000000u);
    return setup;
}

}  // namespace varnel
