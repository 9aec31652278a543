#include "HostChecks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "Format.h"
#include "ProcMaps.h"

namespace bus_doctor {

namespace fs = std::filesystem;

namespace {

// What the bus client gives its UDP sockets (lib/src/participant/Transports.h), capped by the sysctl.
constexpr uint64_t kBusSocketBuffer = 4 * 1024 * 1024;
constexpr uint64_t kSegment = 8 * 1024 * 1024;
constexpr uint32_t kPortBase = 7400, kDomainGain = 250;

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string join(const std::vector<std::string>& items, const std::string& sep = ", ") {
    std::string out;
    for (const auto& i : items) {
        out += (out.empty() ? "" : sep) + i;
    }
    return out;
}

// What a Fast DDS file name says: "fastrtps_port7411" is domain 0's participant index 0.
std::string port_note(const std::string& base) {
    const std::string p = "fastrtps_port";
    if (!starts_with(base, p) || !all_digits(base.substr(p.size())) || base.size() > p.size() + 5) {
        return "";
    }
    const unsigned long port = std::stoul(base.substr(p.size()));
    if (port < kPortBase + 10) {
        return "";
    }
    const unsigned long off = port - kPortBase;
    const unsigned long r = off % kDomainGain;
    if (r < 10) {
        return "";
    }
    return " (domain " + std::to_string(off / kDomainGain) + ", participant index " +
           std::to_string((r - 10) / 2) + ")";
}

}  // namespace

Processes::Processes(const HostPlaces& places) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(places.proc_dir, ec)) {
        const std::string name = entry.path().filename();
        if (!all_digits(name) || name.size() > 9) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        comm_[pid] = read_line(entry.path() / "comm");
        std::ifstream maps(entry.path() / "maps");
        std::string line;
        while (std::getline(maps, line)) {
            if (line.find("libfastrtps") != std::string::npos || line.find("libddsc") != std::string::npos ||
                line.find("libfastdds") != std::string::npos) {
                dds_.insert(pid);
            }
            if (line.find(places.shm_dir + "/") == std::string::npos) {
                continue;
            }
            if (const auto file = procmaps::mapped_file(line)) {
                auto& holders = files_[*file];
                if (std::find(holders.begin(), holders.end(), pid) == holders.end()) {
                    holders.push_back(pid);
                }
            }
        }
        std::error_code fd_ec;
        for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(fd.path(), link_ec).string();
            if (link_ec) {
                continue;
            }
            if (starts_with(target, "socket:[") && ends_with(target, "]")) {
                const std::string n = target.substr(8, target.size() - 9);
                if (all_digits(n) && n.size() < 19) {
                    sockets_[std::stoul(n)] = pid;
                }
            } else if (starts_with(target, places.shm_dir + "/")) {
                struct stat st {};
                if (::stat(fd.path().c_str(), &st) == 0) {
                    auto& holders = files_[{st.st_dev, st.st_ino}];
                    if (std::find(holders.begin(), holders.end(), pid) == holders.end()) {
                        holders.push_back(pid);
                    }
                }
            }
        }
    }
    // "1: FLOCK  ADVISORY  WRITE 14135 00:2d:9 0 EOF"; a waiter's line has "->" after the id.
    std::ifstream locks(places.proc_dir + "/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, rw, pid, file;
        if (!(fields >> id >> kind) || kind == "->" || !(fields >> mode >> rw >> pid >> file)) {
            continue;
        }
        unsigned major_no = 0, minor_no = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) == 3) {
            locks_.insert({makedev(major_no, minor_no), static_cast<ino_t>(inode)});
        }
    }
}

std::string Processes::command(pid_t pid) const {
    const auto it = comm_.find(pid);
    return it == comm_.end() ? "" : it->second;
}

pid_t Processes::socket_owner(unsigned long inode) const {
    const auto it = sockets_.find(inode);
    return it == sockets_.end() ? -1 : it->second;
}

bool Processes::in_use(dev_t dev, ino_t ino) const {
    return files_.count({dev, ino}) > 0;
}

bool Processes::locked(dev_t dev, ino_t ino) const {
    return locks_.count({dev, ino}) > 0;
}

std::vector<pid_t> Processes::mapping(dev_t dev, ino_t ino) const {
    const auto it = files_.find({dev, ino});
    return it == files_.end() ? std::vector<pid_t>{} : it->second;
}

std::string Processes::host_of(const std::string& prefix) const {
    unsigned b[12] = {};
    if (std::sscanf(prefix.c_str(), "%x.%x.%x.%x.%x.%x.%x.%x.%x.%x.%x.%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11]) != 12) {
        return "unknown host";
    }
    char host_id[8];
    std::snprintf(host_id, sizeof host_id, "%02x.%02x", b[2] & 0xff, b[3] & 0xff);
    if (b[0] == 0x01 && b[1] == 0x0f) {
        // Fast DDS: the host's id, then the low 16 bits of the process id.
        const unsigned low = b[4] | (b[5] << 8);
        std::vector<std::string> here;
        for (const pid_t pid : dds_) {
            if ((static_cast<unsigned>(pid) & 0xffff) == low) {
                here.push_back("pid " + std::to_string(pid) + " (" + tools::printable(command(pid)) + ")");
            }
        }
        if (!here.empty()) {
            return "this host, " + join(here, " or ");
        }
        return "Fast DDS host id " + std::string(host_id) +
               ", no DDS process of this host that bus-doctor sees";
    }
    if (b[0] == 0x01 && b[1] == 0x10) {
        return "a Cyclone DDS participant; its GUID prefix does not tell the host";
    }
    return "unknown host (vendor " + prefix.substr(0, 5) + ")";
}

Check stale_shared_memory(const Processes& procs, const HostPlaces& places) {
    Check c{"host", "shared memory", Status::Ok, "ok", "", "", {}};
    struct Group {
        std::vector<std::string> files;
        bool has_lock = false;
        bool held = false;  // its lock is held, or (without lock) a live process uses it
        std::vector<pid_t> mappers;
    };
    std::map<std::string, Group> groups;
    std::error_code ec;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(places.shm_dir, ec)) {
        const std::string name = entry.path().filename();
        if (!starts_with(name, "fastrtps_") && !starts_with(name, "fast_datasharing_") &&
            !starts_with(name, "sem.fastrtps_") && !starts_with(name, "sem.fast_datasharing_")) {
            continue;
        }
        ++files;
        std::string base = starts_with(name, "sem.") ? name.substr(4) : name;
        bool lock = false;
        for (const std::string suffix : {"_el", "_sl", "_mutex"}) {
            if (ends_with(base, suffix)) {
                lock = suffix != "_mutex";
                base.resize(base.size() - suffix.size());
                break;
            }
        }
        Group& g = groups[base];
        g.files.push_back(name);
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0) {
            continue;
        }
        if (lock) {
            g.has_lock = true;
            g.held = g.held || procs.locked(st.st_dev, st.st_ino);
        } else {
            for (const pid_t pid : procs.mapping(st.st_dev, st.st_ino)) {
                g.mappers.push_back(pid);
            }
        }
    }
    if (ec) {
        c.status = Status::NotChecked;
        c.problem = "";
        c.detail = "cannot read " + places.shm_dir + ": " + ec.message();
        return c;
    }
    // A port without its lock file was closed in order (Fast DDS 2.9.1 leaves the file), and
    // reopening it is safe (lib/src/workarounds/ShmPorts.h): counted, not warned about.
    std::vector<std::string> stale;
    size_t live = 0, closed = 0;
    for (auto& [base, g] : groups) {
        if (g.has_lock ? g.held : !g.mappers.empty()) {
            ++live;
            continue;
        }
        if (!g.has_lock) {
            ++closed;
            continue;
        }
        std::sort(g.files.begin(), g.files.end());
        std::string text = join(g.files, " + ") + port_note(base);
        if (!g.mappers.empty()) {
            std::vector<std::string> pids;
            for (const pid_t pid : g.mappers) {
                pids.push_back(std::to_string(pid) + " (" + tools::printable(procs.command(pid)) + ")");
            }
            text += ", still mapped by pid " + join(pids) + ", which may still send into it";
        }
        stale.push_back(text);
    }
    const std::string counted = std::to_string(live) + " live, " + std::to_string(closed) +
                                " closed in order and not in use (harmless)";
    if (stale.empty()) {
        c.detail = "no Fast DDS file in " + places.shm_dir + " is left by a process that died (" +
                   std::to_string(files) + " files: " + counted + ")";
        return c;
    }
    c.status = Status::Warning;
    c.problem = "shm-stale";
    c.detail =
        std::to_string(stale.size()) + " Fast DDS port(s) or segment(s) in " + places.shm_dir +
        " left by processes that died (their lock is free): " + join(stale, "; ") + "; besides: " + counted +
        ". A Fast DDS participant that takes such a port again may never hear the peers that still send "
        "into it";
    c.fix =
        "run 'fastdds shm clean' (package fastdds-tools): it removes the ports and segments whose owner is "
        "gone";
    return c;
}

Check shared_memory_room(const HostPlaces& places) {
    Check c{"host", "shared memory room", Status::Ok, "ok", "", "", {}};
    struct statvfs st {};
    if (::statvfs(places.shm_dir.c_str(), &st) != 0 || st.f_blocks == 0) {
        c.status = Status::NotChecked;
        c.problem = "";
        c.detail = "cannot read the size of " + places.shm_dir + ": " + std::strerror(errno);
        return c;
    }
    const double total = static_cast<double>(st.f_blocks) * st.f_frsize;
    const double avail = static_cast<double>(st.f_bavail) * st.f_frsize;
    const double used = 1.0 - avail / total;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%.0f %%", used * 100);
    c.detail = places.shm_dir + ": " + tools::human_bytes(avail) + " free of " + tools::human_bytes(total) +
               " (" + pct + " used)";
    if (avail < kSegment) {
        c.status = Status::Fail;
        c.problem = "shm-full";
        c.detail += "; a new participant needs an 8 MiB segment";
    } else if (used > 0.9) {
        c.status = Status::Warning;
        c.problem = "shm-nearly-full";
    }
    if (c.status != Status::Ok) {
        c.fix = "free " + places.shm_dir +
                " (see the shared memory check above for files left behind), or enlarge it: mount -o "
                "remount,size=1G " +
                places.shm_dir;
    }
    return c;
}

std::string bus_scope() {
    const char* profile = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
    std::error_code ec;
    if ((profile && *profile) || fs::exists("DEFAULT_FASTRTPS_PROFILES.xml", ec)) {
        return "XML profile";
    }
    const char* scope = std::getenv("VARNEL_SCOPE");
    if (scope && std::string(scope) == "network") {
        return "network";
    }
    return "host";
}

namespace {

// One multicast datagram to 239.255.0.1 (the DDS discovery group) on a port of our own, out of
// `address` and looped back to a socket that joined the group there.
Check probe(const std::string& interface, in_addr address) {
    Check c{"host", "multicast on " + interface, Status::Ok, "ok", "", "", {}};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    const std::string where = interface + " (" + text + ")";
    auto failed = [&](const std::string& what) {
        c.status = Status::Fail;
        c.problem = "multicast";
        c.detail = "multicast probe on " + where + ": " + what;
        c.fix = "allow multicast to 239.255.0.0/16 on " + interface + " (ip link set " + interface +
                " multicast on; the firewall: nft list ruleset), or use a discovery server "
                "(ROS_DISCOVERY_SERVER)";
        return c;
    };
    Fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Fd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (receiver.get() < 0 || sender.get() < 0) {
        return failed(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof local;
    if (::bind(receiver.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return failed(std::string("bind: ") + std::strerror(errno));
    }
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(0xEFFF0001);  // 239.255.0.1
    join.imr_interface = address;
    if (::setsockopt(receiver.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        return failed(std::string("cannot join 239.255.0.1: ") + std::strerror(errno));
    }
    const unsigned char loop = 1, ttl = 1;
    if (::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0 ||
        ::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        ::setsockopt(sender.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        return failed(std::string("cannot send multicast: ") + std::strerror(errno));
    }
    const std::string token = "bus-doctor probe " + std::to_string(std::random_device{}());
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr = join.imr_multiaddr;
    group.sin_port = local.sin_port;
    if (::sendto(sender.get(), token.data(), token.size(), 0, reinterpret_cast<sockaddr*>(&group),
                 sizeof group) < 0) {
        return failed(std::string("send: ") + std::strerror(errno));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return failed("sent to 239.255.0.1 and not received back within 1 s");
        }
        pollfd p{receiver.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buf[128];
            const ssize_t n = ::recv(receiver.get(), buf, sizeof buf, 0);
            if (n == static_cast<ssize_t>(token.size()) &&
                std::memcmp(buf, token.data(), token.size()) == 0) {
                c.detail =
                    "a probe to 239.255.0.1 on " + where +
                    " came back (this host's side only: whether the network carries it is not checked)";
                return c;
            }
        }
    }
}

}  // namespace

std::vector<Check> multicast(const std::string& scope) {
    if (scope == "host") {
        return {
            {"host",
             "multicast",
             Status::Ok,
             "ok",
             "not used: host scope (shared memory and UDP on 127.0.0.1, discovery by unicast to 127.0.0.1)",
             "",
             {}}};
    }
    if (scope != "network") {
        return {{"host",
                 "multicast",
                 Status::NotChecked,
                 "",
                 "not checked: an XML profile chooses the transports (FASTRTPS_DEFAULT_PROFILES_FILE)",
                 "",
                 {}}};
    }
    std::vector<Check> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {{"host",
                 "multicast",
                 Status::NotChecked,
                 "",
                 std::string("not checked: cannot list the interfaces: ") + std::strerror(errno),
                 "",
                 {}}};
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) {
            continue;
        }
        const std::string name = i->ifa_name;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (!(i->ifa_flags & IFF_MULTICAST)) {
            if (!(i->ifa_flags & IFF_LOOPBACK)) {
                out.push_back({"host",
                               "multicast on " + name,
                               Status::Fail,
                               "multicast",
                               name + " is up without multicast, and network scope discovers by multicast",
                               "ip link set " + name + " multicast on",
                               {}});
            }
            continue;
        }
        std::error_code ec;
        if (fs::exists("/sys/class/net/" + name + "/device", ec)) {
            out.push_back(
                {"host",
                 "multicast on " + name,
                 Status::NotChecked,
                 "",
                 "not checked: " + name + " is a physical interface, and bus-doctor sends no probe on one",
                 "",
                 {}});
            continue;
        }
        out.push_back(probe(name, address));
    }
    if (out.empty()) {
        out.push_back({"host",
                       "multicast",
                       Status::Fail,
                       "multicast",
                       "network scope, and no interface is up with multicast",
                       "bring an interface up with multicast, or use VARNEL_SCOPE=host on one host",
                       {}});
    }
    return out;
}

Check receive_buffers(uint64_t largest) {
    Check c{"host", "UDP receive buffers", Status::Ok, "ok", "", "", {}};
    const std::string text = read_line("/proc/sys/net/core/rmem_max");
    if (!all_digits(text) || text.size() > 18) {
        c.status = Status::NotChecked;
        c.problem = "";
        c.detail = "not checked: cannot read net.core.rmem_max";
        return c;
    }
    const uint64_t rmem_max = std::stoull(text);
    const uint64_t buffer = std::min<uint64_t>(kBusSocketBuffer, rmem_max);
    c.detail = "the bus client's UDP sockets get " + tools::human_bytes(static_cast<double>(buffer)) +
               " (net.core.rmem_max " + text + "); the largest sample seen: " +
               (largest == 0 ? std::string("none") : tools::human_bytes(static_cast<double>(largest)));
    if (largest > buffer) {
        uint64_t want = 1;
        while (want < 2 * largest) {
            want <<= 1;
        }
        c.status = Status::Warning;
        c.problem = "rmem";
        c.detail += ": a sample that does not fit arrives only after repairs, if at all";
        c.fix = "sysctl -w net.core.rmem_max=" + std::to_string(want) + " (and net.core.wmem_max)";
    }
    return c;
}

Check domain_ports(uint32_t domain, const Processes& procs, std::set<uint32_t>& other_domains,
                   const HostPlaces& places) {
    Check c{"host", "ports of domain " + std::to_string(domain), Status::Ok, "ok", "", "", {}};
    std::vector<std::string> foreign, unseen;
    size_t dds_ports = 0;
    bool read_any = false;
    for (const std::string table : {"/net/udp", "/net/udp6"}) {
        std::ifstream in(places.proc_dir + table);
        read_any = read_any || in.is_open();
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
            unsigned long inode = 0;
            if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) {
                continue;
            }
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos) {
                continue;
            }
            const unsigned long port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (port < kPortBase || port > 65535) {
                continue;
            }
            const uint32_t d = static_cast<uint32_t>((port - kPortBase) / kDomainGain);
            const uint32_t r = static_cast<uint32_t>((port - kPortBase) % kDomainGain);
            const bool dds_port = r == 0 || r == 1 || r >= 10;
            if (!dds_port) {
                continue;
            }
            const pid_t owner = procs.socket_owner(inode);
            if (d != domain) {
                if (owner >= 0 && procs.is_dds(owner) && r >= 10) {
                    other_domains.insert(d);
                }
                continue;
            }
            const std::string role = r == 0   ? "discovery multicast"
                                     : r == 1 ? "user multicast"
                                              : std::string(r % 2 == 0 ? "discovery" : "user") +
                                                    " unicast of participant index " +
                                                    std::to_string((r - 10) / 2);
            if (owner < 0) {
                unseen.push_back(std::to_string(port) + " (" + role + ")");
            } else if (!procs.is_dds(owner)) {
                foreign.push_back(std::to_string(port) + " (" + role + ") by pid " + std::to_string(owner) +
                                  " (" + tools::printable(procs.command(owner)) + ")");
            } else {
                ++dds_ports;
            }
        }
    }
    if (!read_any) {
        c.status = Status::NotChecked;
        c.problem = "";
        c.detail = "not checked: cannot read " + places.proc_dir + "/net/udp";
        return c;
    }
    if (!foreign.empty()) {
        c.status = Status::Fail;
        c.problem = "port-taken";
        c.detail = "held by a process that is not a DDS participant: " + join(foreign, "; ");
        c.fix = "stop that process or move it off ports " + std::to_string(kPortBase + kDomainGain * domain) +
                "–" + std::to_string(kPortBase + kDomainGain * domain + 249) + ", or use another domain";
    } else if (!unseen.empty()) {
        c.status = Status::Warning;
        c.problem = "port-owner-unknown";
        c.detail = "held by processes bus-doctor cannot see: " + join(unseen, "; ");
        c.fix = "run bus-doctor as root (or as the owner) to see who holds them";
    } else {
        c.detail =
            std::to_string(dds_ports) + " UDP ports of the domain on this host, all held by DDS participants";
    }
    return c;
}

}  // namespace bus_doctor
