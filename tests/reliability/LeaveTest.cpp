// SIGINT and SIGTERM make the node and the tools leave the bus in order: a peer hears at
// once that they left (not, a lease later, that they were lost), no shared-memory file of
// theirs stays in /dev/shm, and they end by the signal, as a shell expects. test-services
// stops this way even at a rate it cannot keep (never waiting between sends).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>

#include "Figure.h"
#include "IsolatedHost.h"
#include "RequireIsolation.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

struct LeaveCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string participant;  // its name on the bus
    std::string ready;        // what the watching monitor prints once it is fully on the bus
    int sig;
};

void PrintTo(const LeaveCase& c, std::ostream* os) {
    *os << c.name;
}

std::set<std::string> shm_files(const testsupport::NodeHost& host) {
    auto ls = host.spawn("/bin/ls", {"-1", "/dev/shm"});
    EXPECT_EQ(ls->wait_exit(30s), 0) << ls->output();
    ls->wait_for_output_end(5s);
    const auto lines = ls->lines();
    return {lines.begin(), lines.end()};
}

class Leave : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(Leave, OnTheSignalThePeerHearsItLeftAndNothingStaysInDevShm) {
    const auto& c = GetParam();
    const testsupport::NodeHost host;
    REQUIRE_ISOLATED_HOST(host);  // for a /dev/shm of its own
    auto monitor = host.spawn("bus-monitor", {"--peers", "-q", "-n", "watcher"});
    ASSERT_TRUE(monitor->wait_for_text("0 peers on the bus", 30s)) << monitor->output();
    const auto before = shm_files(host);

    auto subject = host.spawn(c.program, c.args);
    ASSERT_TRUE(monitor->wait_for_text("'" + c.participant + "' " + c.ready, 30s))
        << monitor->output() << "\n--- " << c.program << ":\n"
        << subject->output();
    const auto signalled = std::chrono::steady_clock::now();
    subject->signal(c.sig);
    const int status = subject->wait_exit(20s);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_EQ(status, 128 + c.sig) << "not ended by its signal:\n" << subject->output();
    // Well inside the 3 s lease: the peer heard the participant leave.
    EXPECT_TRUE(monitor->wait_for_text("'" + c.participant + "' left (left)", 2500ms)) << monitor->output();
    EXPECT_EQ(monitor->count_lines("'" + c.participant + "' left (lease expired)"), 0u) << monitor->output();

    const auto after = shm_files(host);
    std::vector<std::string> left_behind;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(left_behind));
    EXPECT_TRUE(left_behind.empty()) << "left in /dev/shm: " << left_behind.front();
    rel::figure(std::string(c.name) + ": ended by signal " + std::to_string(c.sig) + " " +
                std::to_string(ms.count()) + " ms after it, 'left' heard, " +
                std::to_string(left_behind.size()) + " files left in /dev/shm");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Leave,
    ::testing::Values(
        LeaveCase{"NodeOnSigint", "test-main", {}, "AD_Hardware_Service", "reads 'Telemetry'", SIGINT},
        LeaveCase{"NodeOnSigterm", "test-main", {}, "AD_Hardware_Service", "reads 'Telemetry'", SIGTERM},
        // Far behind its schedule: it never gets to wait between sends.
        LeaveCase{"ServicesAtFullLoadOnSigterm",
                  "test-services",
                  {"-n", "busy", "--rate", "100000", "--wait", "0", "-q"},
                  "busy",
                  "writes 'Command'",
                  SIGTERM},
        LeaveCase{"ServicesAtFullLoadOnSigint",
                  "test-services",
                  {"-n", "busy", "--rate", "100000", "--telemetry", "t", "--telemetry-rate", "99999.5", "-q"},
                  "busy",
                  "writes 'Telemetry'",
                  SIGINT},
        LeaveCase{"MonitorOnSigint",
                  "bus-monitor",
                  {"-n", "watched", "-q"},
                  "watched",
                  "reads 'Telemetry'",
                  SIGINT},
        LeaveCase{"MonitorStatsOnSigterm",
                  "bus-monitor",
                  {"-n", "watched", "--stats", "-q"},
                  "watched",
                  "reads 'Telemetry'",
                  SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
