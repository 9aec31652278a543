// How far a participant reaches: the QoS that decides transports and discovery.
#pragma once

#include <cstdint>
#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace varnel {

// How many participant indexes on this host unicast discovery probes (the ports
// 7400 + 250·domain + 10 + 2·index for index 0 … kHostPeerIndexes-1), fewer in the
// highest domains, where the ports would pass 65535.
constexpr uint32_t kHostPeerIndexes = 100;
uint32_t host_peer_indexes(uint32_t domain);

struct ParticipantSetup {
    eprosima::fastdds::dds::DomainParticipantQos qos;
    std::string scope;  // for the log: "host", "network" or "XML profile"
};

// The participant QoS for `name` in `domain` with a lease of `lease_ms`:
//  - VARNEL_SCOPE unset or "host": shared memory and UDPv4 on 127.0.0.1 only,
//    discovery by unicast to 127.0.0.1, no multicast;
//  - VARNEL_SCOPE=network: Fast DDS's standard transports and multicast discovery;
//  - a Fast DDS XML profile (FASTRTPS_DEFAULT_PROFILES_FILE, or DEFAULT_FASTRTPS_PROFILES.xml
//    in the working directory) that sets the default participant profile: that profile.
// Fast DDS applies ROS_DISCOVERY_SERVER on top of any of them.
// Throws VarnelError for another VARNEL_SCOPE value or a lease of 0.
ParticipantSetup participant_setup(const std::string& name, uint16_t lease_ms, uint32_t domain = 0);

}  // namespace varnel
