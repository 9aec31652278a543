// A participant that leaves while another of its process hands it an announcement
// (lib/src/workarounds/LocalLeave.h), each run in a process of its own: raw Fast DDS dies of it,
// and with the bus client's lock the leave waits for the announcement. The premise holds while
// the first run dies.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::test_domain;

namespace {

struct Race {
    int status;
    std::string output;
};

Race run_race(bool gated) {
    std::vector<std::string> args{"--domain", std::to_string(test_domain())};
    if (gated) {
        args.push_back("--gated");
    }
    testsupport::Process race(testsupport::bin_dir() + "/local-leave-race", args);
    const int status = race.wait_exit(60s);
    return {status, race.output()};
}

TEST(KnownFastDdsFaults, AReaderLookedUpForADeliveryIsDeletedBeforeItIsCalled) {
    const Race raw = run_race(false);
    // It got as far as the leave: the death is the announcement reaching the freed reader.
    ASSERT_NE(raw.output.find("left"), std::string::npos) << raw.output;
    // Built with AddressSanitizer, the program poisons nothing itself and the sanitizer reports.
    const bool reported = raw.output.find("heap-use-after-free") != std::string::npos;
    EXPECT_TRUE(raw.status == 128 + SIGSEGV || raw.status == 128 + SIGBUS || (raw.status != 0 && reported))
        << "exit status " << raw.status << "; if it ends well, Fast DDS no longer has the fault\n"
        << raw.output;
}

TEST(LocalLeave, AParticipantLeavesOnlyOnceTheAnnouncementInProgressIsHandedOn) {
    const Race gated = run_race(true);
    EXPECT_EQ(gated.status, 0) << gated.output;
    EXPECT_NE(gated.output.find("held off"), std::string::npos) << gated.output;
}

}  // namespace
