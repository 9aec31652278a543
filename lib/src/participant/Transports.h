// The bus's transports and host-only discovery, in one place: the library's scopes, the
// benchmark's raw Fast DDS endpoint and the reliability tests' raw bus all build on these.
#pragma once

#include <cstdint>
#include <string>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace varnel {

// `wanted` bytes, or less where net.core.rmem_max or wmem_max is lower.
uint32_t socket_buffer_within_cap(uint32_t wanted);

struct TransportSettings {
    bool shared_memory = true;
    // A sample goes out as all its fragments at once; in the default 512 KiB segment a
    // 1 MiB message overwrites its own fragments and gets through only after repairs.
    uint32_t segment_size = 8 * 1024 * 1024;
    // The default queue of 512 messages per port overflows in bursts (docs/decisions/qos.md).
    uint32_t port_queue = 16384;
    // UDP receive buffer; 0: the OS default, too small for 1 MiB samples, Cyclone DDS bursts and
    // many peers announcing at once (docs/decisions/qos.md).
    uint32_t receive_buffer = socket_buffer_within_cap(4 * 1024 * 1024);
    // UDP send buffer; 0: the OS default. Fast DDS also piggybacks a heartbeat on a writer's data
    // each time that many bytes have gone out (the smallest send buffer of the participant's
    // transports). With 4 MiB that never happens within a writer's 1,000 small samples, and a
    // stream waits at every full history for the reader to catch up; 96 KiB makes a 16 B stream
    // 1.5 times as fast but costs 64 KiB samples back to back twice the time on the hand-off
    // (docs/performance.md), so the default stays.
    uint32_t send_buffer = socket_buffer_within_cap(4 * 1024 * 1024);
};

// How many participant indexes on this host unicast discovery probes (the ports
// 7400 + 250·domain + 10 + 2·index for index 0 … kHostPeerIndexes-1), fewer in the
// highest domains, where the ports would pass 65535.
constexpr uint32_t kHostPeerIndexes = 100;
uint32_t host_peer_indexes(uint32_t domain);

// Replaces the transports: shared memory (unless off) and UDPv4 behind the datagram screen
// (ScreeningTransport.h), UDP only on `interface` when one is given.
void set_transports(eprosima::fastdds::dds::DomainParticipantQos& qos, const char* interface,
                    uint32_t initial_peers, const TransportSettings& settings = {});

// Discovery by unicast to 127.0.0.1 only; no multicast anywhere.
void host_only_discovery(eprosima::fastdds::dds::DomainParticipantQos& qos);

// Both of the above for this host only: UDP on 127.0.0.1.
void make_host_only(eprosima::fastdds::dds::DomainParticipantQos& qos, uint32_t domain,
                    const TransportSettings& settings = {});

// Puts the datagram screen in front of the UDP transports that an XML profile chose (Fast
// DDS's built-in ones become the same transports, made explicit). Returns what stays
// unscreened, for the log ("" when nothing does).
std::string screen_profile_transports(eprosima::fastdds::dds::DomainParticipantQos& qos);

// How many shared-memory transports a participant with `qos` gets (Fast DDS's built-in
// transports include one).
int shared_memory_transports(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// The participant's lease, with announcements every third of it.
void set_lease(eprosima::fastdds::dds::DomainParticipantQos& qos, uint16_t lease_ms);

}  // namespace varnel
