#include "participant/Transports.h"

#include <algorithm>
#include <fstream>
#include <memory>

#include <fastdds/rtps/transport/TCPTransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/UDPv6TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include "Timing.h"
#include "workarounds/ScreeningTransport.h"

namespace varnel {

namespace {

namespace rtps = eprosima::fastdds::rtps;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

Locator_t loopback() {
    Locator_t loc;  // port 0: Fast DDS fills in the well-known ports
    loc.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(loc, 127, 0, 0, 1);
    return loc;
}

}  // namespace

uint32_t host_peer_indexes(uint32_t domain) {
    // The user-traffic port of index i is 7400 + 250·domain + 11 + 2·i.
    const int64_t room = (65535 - (7400 + 250 * static_cast<int64_t>(domain) + 11)) / 2 + 1;
    return static_cast<uint32_t>(std::clamp<int64_t>(room, 1, kHostPeerIndexes));
}

uint32_t socket_buffer_within_cap(uint32_t wanted) {
    uint64_t cap = wanted;
    for (const char* limit : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
        uint64_t value = 0;
        if (std::ifstream(limit) >> value && value > 0) {
            cap = std::min(cap, value);
        }
    }
    return static_cast<uint32_t>(cap);
}

void set_transports(DomainParticipantQos& qos, const char* interface, uint32_t initial_peers,
                    const TransportSettings& settings) {
    auto& transport = qos.transport();
    transport.use_builtin_transports = false;
    transport.user_transports.clear();
    if (settings.shared_memory) {
        auto shm = std::make_shared<rtps::SharedMemTransportDescriptor>();
        shm->segment_size(settings.segment_size);
        shm->port_queue_capacity(settings.port_queue);
        transport.user_transports.push_back(shm);
    }
    auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
    if (interface != nullptr) {
        udp->interfaceWhiteList = {interface};
    }
    udp->maxInitialPeersRange = initial_peers;
    if (settings.send_buffer > 0) {
        udp->sendBufferSize = settings.send_buffer;
    }
    if (settings.receive_buffer > 0) {
        udp->receiveBufferSize = settings.receive_buffer;
    }
    transport.user_transports.push_back(std::make_shared<ScreeningTransportDescriptor>(udp));
}

void host_only_discovery(DomainParticipantQos& qos) {
    auto& builtin = qos.wire_protocol().builtin;
    builtin.metatrafficMulticastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.push_back(loopback());
    builtin.initialPeersList.clear();
    builtin.initialPeersList.push_back(loopback());
    qos.wire_protocol().default_multicast_locator_list.clear();
}

void make_host_only(DomainParticipantQos& qos, uint32_t domain, const TransportSettings& settings) {
    set_transports(qos, "127.0.0.1", host_peer_indexes(domain), settings);
    host_only_discovery(qos);
}

std::string screen_profile_transports(DomainParticipantQos& qos) {
    auto& transport = qos.transport();
    if (transport.use_builtin_transports) {
        // Fast DDS's built-in set in 2.9.1: shared memory and UDPv4, with their defaults.
        transport.use_builtin_transports = false;
        transport.user_transports.insert(transport.user_transports.begin(),
                                         {std::make_shared<rtps::SharedMemTransportDescriptor>(),
                                          std::make_shared<rtps::UDPv4TransportDescriptor>()});
    }
    std::string unscreened;
    for (auto& t : transport.user_transports) {
        if (std::dynamic_pointer_cast<ScreeningTransportDescriptor>(t) ||
            std::dynamic_pointer_cast<rtps::SharedMemTransportDescriptor>(t)) {
            continue;  // screened already, or not reachable from the network
        }
        if (std::dynamic_pointer_cast<rtps::UDPv4TransportDescriptor>(t) ||
            std::dynamic_pointer_cast<rtps::UDPv6TransportDescriptor>(t)) {
            t = std::make_shared<ScreeningTransportDescriptor>(t);
            continue;
        }
        // TCP carries a stream, not datagrams; other transports are unknown to the screen.
        const char* name =
            std::dynamic_pointer_cast<rtps::TCPTransportDescriptor>(t) ? "TCP" : "a custom transport";
        unscreened += (unscreened.empty() ? "" : ", ") + std::string(name);
    }
    return unscreened;
}

void set_lease(DomainParticipantQos& qos, uint16_t lease_ms) {
    auto& discovery = qos.wire_protocol().builtin.discovery_config;
    discovery.leaseDuration = duration_ms(lease_ms);
    const uint32_t period_ms = lease_ms / 3 > 0 ? lease_ms / 3 : 1;
    discovery.leaseDuration_announcementperiod = duration_ms(period_ms);
}

int shared_memory_transports(const DomainParticipantQos& qos) {
    int n = qos.transport().use_builtin_transports ? 1 : 0;
    for (const auto& t : qos.transport().user_transports) {
        n += dynamic_cast<const eprosima::fastdds::rtps::SharedMemTransportDescriptor*>(t.get()) != nullptr;
    }
    return n;
}

}  // namespace varnel
