// How far a participant reaches: the QoS that decides transports and discovery.
#pragma once

#include <cstdint>
#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include "participant/Transports.h"

namespace varnel {

struct ParticipantSetup {
    eprosima::fastdds::dds::DomainParticipantQos qos;
    std::string scope;  // for the log: "host", "network" or "XML profile"
    // The profile's transports that the datagram screen cannot cover ("" when none), for the log.
    std::string unscreened;
};

// The participant QoS for `name` in `domain` with a lease of `lease_ms`:
//  - VARNEL_SCOPE unset or "host": shared memory and UDPv4 on 127.0.0.1 only,
//    discovery by unicast to 127.0.0.1, no multicast;
//  - VARNEL_SCOPE=network: Fast DDS's standard transports and multicast discovery;
//  - a Fast DDS XML profile (FASTRTPS_DEFAULT_PROFILES_FILE, or DEFAULT_FASTRTPS_PROFILES.xml
//    in the working directory) that sets the default participant profile: that profile, its UDP
//    transports behind the datagram screen.
// Fast DDS applies ROS_DISCOVERY_SERVER on top of any of them.
// Throws VarnelError for another VARNEL_SCOPE value or a lease of 0.
ParticipantSetup participant_setup(const std::string& name, uint16_t lease_ms, uint32_t domain = 0);

}  // namespace varnel
