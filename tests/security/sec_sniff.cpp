// sec-sniff: looks for byte patterns where a secured bus must not show them in the clear.
//   sec-sniff udp SECONDS HEX...  every packet on the loopback for SECONDS (a raw socket: root,
//                                 in the test's own network namespace)
//   sec-sniff shm HEX...          every file under /dev/shm (the test's own mount namespace)
// Prints "capturing" once the socket is open, then "seen N packets, M bytes" (or "seen N
// files, M bytes") and one "found HEX" line per pattern that occurs anywhere.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Pattern {
    std::string hex;
    std::vector<uint8_t> bytes;
};

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::vector<uint8_t> parse(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

void search(const uint8_t* data, size_t size, const std::vector<Pattern>& patterns,
            std::set<std::string>& found) {
    for (const auto& p : patterns) {
        if (!found.count(p.hex) &&
            std::search(data, data + size, p.bytes.begin(), p.bytes.end()) != data + size) {
            found.insert(p.hex);
        }
    }
}

int capture(double seconds, const std::vector<Pattern>& patterns, std::set<std::string>& found) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) {
        std::perror("sec-sniff: socket(AF_PACKET)");
        return 1;
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        std::perror("sec-sniff: bind(lo)");
        return 1;
    }
    say("capturing");
    std::vector<uint8_t> buf(256 * 1024);
    size_t packets = 0, bytes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n > 0) {
            ++packets;
            bytes += static_cast<size_t>(n);
            search(buf.data(), static_cast<size_t>(n), patterns, found);
        }
    }
    say("seen " + std::to_string(packets) + " packets, " + std::to_string(bytes) + " bytes");
    return 0;
}

int scan_shm(const std::vector<Pattern>& patterns, std::set<std::string>& found) {
    size_t files = 0, bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/dev/shm")) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        ++files;
        bytes += data.size();
        search(data.data(), data.size(), patterns, found);
    }
    say("seen " + std::to_string(files) + " files, " + std::to_string(bytes) + " bytes");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool udp = !args.empty() && args[0] == "udp";
    const size_t first = udp ? 2 : 1;
    if (args.size() <= first || (!udp && args[0] != "shm")) {
        std::fprintf(stderr, "usage: sec-sniff udp SECONDS HEX... | sec-sniff shm HEX...\n");
        return 2;
    }
    std::vector<Pattern> patterns;
    for (size_t i = first; i < args.size(); ++i) {
        patterns.push_back({args[i], parse(args[i])});
    }
    std::set<std::string> found;
    const int status = udp ? capture(std::stod(args[1]), patterns, found) : scan_shm(patterns, found);
    for (const auto& hex : found) {
        say("found " + hex);
    }
    return status;
}
