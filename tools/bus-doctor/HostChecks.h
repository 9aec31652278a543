// What this host does to the bus: Fast DDS's shared-memory files, /dev/shm's room, multicast,
// UDP receive buffers, and the domain's ports. Read from /dev/shm, /proc and sysctl only.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Check.h"

namespace bus_doctor {

struct HostPlaces {
    std::string shm_dir = "/dev/shm";
    std::string proc_dir = "/proc";
};

// The processes of this host (as far as this user can see them) that are DDS participants:
// they map Fast DDS's or Cyclone DDS's library.
class Processes {
public:
    explicit Processes(const HostPlaces& places = {});
    bool is_dds(pid_t pid) const { return dds_.count(pid) > 0; }
    std::string command(pid_t pid) const;  // its comm, "" when unknown
    // The owner of a socket by inode; -1 when no process this user can see holds it.
    pid_t socket_owner(unsigned long inode) const;
    // Files (device, inode) some live process maps or holds open, and those locked by one.
    bool in_use(dev_t dev, ino_t ino) const;
    bool locked(dev_t dev, ino_t ino) const;
    std::vector<pid_t> mapping(dev_t dev, ino_t ino) const;
    // "this host, pid 1234 (test-services)" for a Fast DDS GUID prefix whose process runs
    // here; else "host id 78.fd" (Fast DDS) or "host not in its GUID prefix" (others).
    std::string host_of(const std::string& guid_prefix) const;

private:
    std::map<pid_t, std::string> comm_;
    std::set<pid_t> dds_;
    std::map<unsigned long, pid_t> sockets_;
    std::map<std::pair<dev_t, ino_t>, std::vector<pid_t>> files_;
    std::set<std::pair<dev_t, ino_t>> locks_;
};

// Fast DDS files (fastrtps_*, fast_datasharing_*, sem.fastrtps_*) whose owner died: the lock
// its owner holds is free. Ports without lock file were closed in order and are only counted.
Check stale_shared_memory(const Processes& procs, const HostPlaces& places = {});
// /dev/shm nearly full: warning past 90 %, failure with room for less than one 8 MiB segment.
Check shared_memory_room(const HostPlaces& places = {});
// In host scope multicast is not used; in network scope a probe is sent and received on each
// virtual interface that is up (never on a physical one).
std::vector<Check> multicast(const std::string& scope);
// The bus client's UDP receive buffer (4 MiB, or net.core.rmem_max when lower) against the
// largest sample seen.
Check receive_buffers(uint64_t largest_sample);
// The domain's ports (discovery and user, multicast and unicast) held by processes that are
// not DDS participants; `other_domains` gets the domains whose ports DDS processes of this
// host hold.
Check domain_ports(uint32_t domain, const Processes& procs, std::set<uint32_t>& other_domains,
                   const HostPlaces& places = {});

// "host", "network" or "XML profile", as the bus client picks it (VARNEL_SCOPE, profiles).
std::string bus_scope();

}  // namespace bus_doctor
