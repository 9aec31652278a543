// The participant index to ask Fast DDS for on a host where participants may have been killed.
//
// When a participant dies without closing (SIGKILL, a crash), its shared-memory port stays
// behind. Fast DDS 2.9.1 resets such a port when the next participant takes the same index,
// but a process that was already sending to it keeps writing into the removed segment, unless
// Fast DDS's watchdog caught the dead listener waiting; nothing else ever reopens it. A node
// restarted beside running services then never heard them again (docs/decisions/fastdds-workarounds.md).
// An index whose left-behind port no live process holds avoids that.
// Later versions: fixed by 2.13.6 (in practice by the watchdog of 2.11.1).
// Still needed while: rel.NodePeers.ARestartedNodeIsFoundAgainByRunningServices fails now and then
// with Fast DDS choosing the index itself.
// Tests: ShmPorts.*, rel.NodePeers.ARestartedNodeIsFoundAgainByRunningServices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fastdds/rtps/common/PortParameters.h>

namespace varnel {

struct ShmPortPlaces {
    std::string shm_dir = "/dev/shm";
    std::string proc_dir = "/proc";
};

// The lowest index below `indexes` whose ports are free: no participant left its shared-memory
// port there while some live process still maps it, and its unicast UDP ports can be bound. An
// index a live participant holds is not free either. nullopt when none is.
std::optional<uint32_t> index_clear_of_stale_ports(uint32_t domain,
                                                   const eprosima::fastrtps::rtps::PortParameters& ports,
                                                   uint32_t indexes, const ShmPortPlaces& places = {});

}  // namespace varnel
