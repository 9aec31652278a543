#include "TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace testsupport {

uint32_t test_domain() {
    static const DomainLock lock;
    return lock.id();
}

std::map<std::string, std::string> cyclone_host_only() {
    return {
        {"CYCLONEDDS_URI",
         "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface "
         "address=\"127.0.0.1\"/></Interfaces>"
         "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</"
         "ParticipantIndex>"
         "<MaxAutoParticipantIndex>60</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
         "</Discovery></Domain></CycloneDDS>"}};
}

std::string unique_name(const std::string& prefix) {
    // Process 4711 asking for "topic" twice gets topic_4711_0 and topic_4711_1, even from two
    // threads.
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The condition may have come true during the last sleep, so it is asked once more.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string bin_dir() {
    const char* dir = std::getenv("VARNEL_BIN_DIR");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("VARNEL_BIN_DIR is not set (run the tests through ctest)");
    }
    return dir;
}

}  // namespace testsupport
