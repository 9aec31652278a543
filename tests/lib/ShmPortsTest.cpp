// The participant index chosen where a killed participant left its shared-memory port behind.
// The "shared memory" is a directory of the test's own; a port some live process holds is one
// this test process maps, so /proc shows it as Fast DDS's senders would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workarounds/ShmPorts.h"
#include "TestSupport.h"

namespace {

// Recreates on disk and in the socket table what running or killed participants leave behind, then
// asks which participant index is still usable. A port's state is made of up to three parts: its
// file, a companion file ending in "_el", and a mapping held by this process. The cases show that
// an index is passed over when all three are present, or when its UDP port is bound. The helper
// classes undo their part on destruction, so each case starts afresh.
class ShmDir {
public:
    ShmDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "varnel-shm-XXXXXX").string();
        // mkdtemp replaces the trailing Xs in place, so it needs a writable string, and the path
        // is kept only after the call.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ShmDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

    std::string port(uint32_t port) const { return path_ + "/fastrtps_port" + std::to_string(port); }
    // The size matches the 4096 bytes that Mapping maps, so there is file content behind the whole
    // page. The temporary stream closes the file at the end of the statement.
    void make(const std::string& file) const { std::ofstream(file) << std::string(4096, '\0'); }

private:
    std::string path_;
};

// A file mapped by this process for as long as the object lives.
class Mapping {
public:
    explicit Mapping(const std::string& file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + file);
        }
        // The mapping outlasts the descriptor closed on the next line, and it is the mapping that
        // /proc lists for this process.
        address_ = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        // Throwing from the constructor means the destructor does not run, so munmap is not called
        // with MAP_FAILED.
        if (address_ == MAP_FAILED) {
            throw std::runtime_error("cannot map " + file);
        }
    }
    ~Mapping() { ::munmap(address_, 4096); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

private:
    void* address_ = nullptr;
};

class BoundUdp {
public:
    explicit BoundUdp(uint32_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("cannot bind UDP port " + std::to_string(port));
        }
    }
    ~BoundUdp() { ::close(fd_); }
    BoundUdp(const BoundUdp&) = delete;
    BoundUdp& operator=(const BoundUdp&) = delete;

private:
    int fd_;
};

TEST(ShmPorts, AnIndexIsSkippedOnlyWhileAPortLeftBehindIsStillHeld) {
    const uint32_t domain = testsupport::test_domain();
    const eprosima::fastrtps::rtps::PortParameters ports;
    // For domain 5 this is 7400 + 1250 + 11 = 8661, so index 1 uses 8663 and index 2 uses 8665.
    const uint32_t first_user_port = 7400 + 250 * domain + 11;  // index 0; index i adds 2·i
    // Each value stands for a mix of port file, "_el" file and mapping, set up by the ifs in the
    // loop. ClosedInOrderStillMapped has the file and the mapping but no "_el"; LeftBehindUnheld
    // has both files but no mapping; LeftBehindHeld has all three.
    enum Index0 { Absent, ClosedInOrderStillMapped, LeftBehindUnheld, LeftBehindHeld, UdpTaken };
    struct Case {
        const char* what;
        Index0 index0;
        bool index1_left_behind_and_held;
        std::optional<uint32_t> chosen;
    };
    const std::vector<Case> cases = {
        {"no port files", Absent, false, 0},
        {"closed in order, senders still map it: reopened, not reset", ClosedInOrderStillMapped, false, 0},
        {"left by a killed participant, no one holds it: safe to reset", LeftBehindUnheld, false, 0},
        {"left by a killed participant, still mapped by a sender", LeftBehindHeld, false, 1},
        {"two held in a row", LeftBehindHeld, true, 2},
        {"its UDP port is bound by another participant", UdpTaken, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the mappings and the socket, so it is destroyed after them and the
        // directory goes once nothing in it is mapped.
        const ShmDir shm;
        std::vector<std::unique_ptr<Mapping>> held;
        std::unique_ptr<BoundUdp> bound;
        const std::string port0 = shm.port(first_user_port);
        if (c.index0 != Absent && c.index0 != UdpTaken) {
            shm.make(port0);
        }
        if (c.index0 == LeftBehindUnheld || c.index0 == LeftBehindHeld) {
            shm.make(port0 + "_el");
        }
        if (c.index0 == ClosedInOrderStillMapped || c.index0 == LeftBehindHeld) {
            held.push_back(std::make_unique<Mapping>(port0));
        }
        if (c.index0 == UdpTaken) {
            // The discovery port lies one below the user port, 8660 for domain 5. No shared-memory
            // file exists in this case, so the bound socket alone must move the choice to index 1.
            bound = std::make_unique<BoundUdp>(first_user_port - 1);  // its discovery port
        }
        if (c.index1_left_behind_and_held) {
            const std::string port1 = shm.port(first_user_port + 2);
            shm.make(port1);
            shm.make(port1 + "_el");
            held.push_back(std::make_unique<Mapping>(port1));
        }
        EXPECT_EQ(varnel::index_clear_of_stale_ports(domain, ports, 10, {shm.path(), "/proc"}), c.chosen);
    }
}

// Holds the ports of indexes 0 to 2 and allows just three indexes, so the search must give up and
// not offer index 3, although nothing was placed on its port. The second call fails for another
// reason: domain 300 would start at 7400 + 75000 = 82400, beyond the largest UDP port.
TEST(ShmPorts, NoIndexWhenEveryOneIsHeldOrPastThePortRange) {
    const uint32_t domain = testsupport::test_domain();
    const eprosima::fastrtps::rtps::PortParameters ports;
    const ShmDir shm;
    std::vector<std::unique_ptr<Mapping>> held;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string port = shm.port(7400 + 250 * domain + 11 + 2 * i);
        shm.make(port);
        shm.make(port + "_el");
        held.push_back(std::make_unique<Mapping>(port));
    }
    EXPECT_EQ(varnel::index_clear_of_stale_ports(domain, ports, 3, {shm.path(), "/proc"}), std::nullopt);
    // Domain 232's ports end at 65535: no index of a higher one is valid.
    EXPECT_EQ(varnel::index_clear_of_stale_ports(300, ports, 3, {shm.path(), "/proc"}), std::nullopt);
}

}  // namespace
