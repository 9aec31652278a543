// A participant of this process is deleted only between endpoint changes of the process's other
// participants (lib/src/workarounds/LocalLeave.h): each way round, the second one waits for the
// first to end. A bus client that skipped the lock would finish its part while it is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "Varnel.h"
#include "workarounds/LocalLeave.h"

namespace {

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;

// Runs `part` on a thread while `held` (a lock of the gate) is held, and lets go of it a while
// after the thread began: true when `part` ended only after that.
template <typename Lock>
bool waits_for(Lock held, const std::function<void()>& part) {
    std::atomic<bool> started{false}, released{false}, ended_after_release{false};
    std::thread t([&] {
        started = true;
        part();
        ended_after_release = released.load();
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Long enough for the part to end if it does not wait (it takes a few milliseconds).
    std::this_thread::sleep_for(200ms);
    released = true;
    held.unlock();
    t.join();
    return ended_after_release;
}

TEST(LocalLeave, EndpointsOpenAndCloseOnlyWhileNoParticipantOfTheProcessIsDeleted) {
    auto bus = std::make_unique<Varnel>(test_domain(), 3000, unique_name("opens"), [](const std::string&) {});
    EXPECT_TRUE(waits_for(varnel::local_participant_removal(), [&] { bus->create_pub("LocalLeaveA"); }));
    EXPECT_TRUE(waits_for(varnel::local_participant_removal(), [&] {
        bus->create_sub(
            "LocalLeaveB",
            [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {}, "",
            {});
    }));
    // Closing them, as the client leaves, waits the same way before its participant goes.
    EXPECT_TRUE(waits_for(varnel::local_participant_removal(), [&] { bus.reset(); }));
}

TEST(LocalLeave, AParticipantIsDeletedOnlyBetweenTheProcesssEndpointChanges) {
    auto bus =
        std::make_unique<Varnel>(test_domain(), 3000, unique_name("leaves"), [](const std::string&) {});
    EXPECT_TRUE(waits_for(varnel::local_endpoint_change(), [&] { bus.reset(); }));
}

}  // namespace
