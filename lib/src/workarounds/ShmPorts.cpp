#include "workarounds/ShmPorts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "ProcMaps.h"

namespace varnel {

namespace {

// How Fast DDS 2.9.1 names a shared-memory port: its domain name "fastrtps", then the port.
std::string port_file(const std::string& shm_dir, uint32_t port) {
    return shm_dir + "/fastrtps_port" + std::to_string(port);
}

using FileId = procmaps::FileId;

// Every Fast DDS port file some live process maps, by device and inode: the path alone would
// also match processes with a /dev/shm of their own (another mount namespace).
std::set<FileId> mapped_ports(const std::string& proc_dir) {
    std::set<FileId> mapped;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc_dir, ec)) {
        const std::string pid = entry.path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream maps(entry.path() / "maps");  // gone or not ours to read: holds nothing we know of
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find("/fastrtps_port") == std::string::npos) {
                continue;
            }
            if (const auto file = procmaps::mapped_file(line)) {
                mapped.insert(*file);
            }
        }
    }
    return mapped;
}

// Whether a UDP socket could take `port` now: Fast DDS binds its unicast ports without
// sharing them, so one another process bound (on any address) is taken.
bool udp_port_free(uint32_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return true;  // cannot tell: Fast DDS finds out for itself
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

std::optional<uint32_t> index_clear_of_stale_ports(uint32_t domain,
                                                   const eprosima::fastrtps::rtps::PortParameters& ports,
                                                   uint32_t indexes, const ShmPortPlaces& places) {
    std::optional<std::set<FileId>> mapped;  // read once, and only if a port was left behind
    const uint64_t base = ports.portBase + static_cast<uint64_t>(ports.domainIDGain) * domain;
    for (uint32_t index = 0; index < indexes; ++index) {
        const uint64_t meta = base + ports.offsetd1 + static_cast<uint64_t>(ports.participantIDGain) * index;
        const uint64_t user = base + ports.offsetd3 + static_cast<uint64_t>(ports.participantIDGain) * index;
        if (meta > 65535 || user > 65535) {
            break;
        }
        const std::string file = port_file(places.shm_dir, static_cast<uint32_t>(user));
        struct stat port {};
        // Without its lock file the port was closed in order, and reopening it is safe.
        const bool left_behind =
            ::access((file + "_el").c_str(), F_OK) == 0 && ::stat(file.c_str(), &port) == 0;
        if (left_behind) {
            if (!mapped) {
                mapped = mapped_ports(places.proc_dir);
            }
            if (mapped->count({port.st_dev, port.st_ino}) > 0) {
                continue;  // held: by its live owner, or by senders to a participant that died
            }
        }
        if (udp_port_free(static_cast<uint32_t>(meta)) && udp_port_free(static_cast<uint32_t>(user))) {
            return index;
        }
    }
    return std::nullopt;
}

}  // namespace varnel
