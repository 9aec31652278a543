// The node on a bus of twenty hosts (scripts/scale): network namespaces on one bridge,
// a discovery server, 5 ms ± 2 ms on every link each way and 1 % of the frames dropped.
// Every command and telemetry message the ten services sent reaches the node's host and
// every telemetry message the node itself; half the hosts are then cut off for well over
// the lease (3 s, and a loaded server may take two more to pass a loss on), and each cut
// peer is lost and found again, its messages reach the node's host again, and reports follow.
// The twenty hosts share two cores, as on a busy machine: there a reader that lives through
// the cut can meet its publishers again and, with a discovery server, hear nothing more from
// some of them (their side kept its state for the reader), which the bus client's reader
// renewal is for (docs/scale.md); the watch, there since the start, shows it.
// Skipped where the machine cannot host twenty hosts (no namespaces, no bridge, kernel limits).
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "Figure.h"
#include "TestSupport.h"

namespace {

constexpr int kSkipped = 77;  // the script's status when namespaces cannot be made

// "taskset -c A,B" with two of the cores this process may use ("" where it may use fewer).
std::string two_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return "";
    }
    std::string cores;
    int n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c) {
        if (CPU_ISSET(c, &set)) {
            cores += (n++ ? "," : "") + std::to_string(c);
        }
    }
    return n == 2 ? "taskset -c " + cores + " " : "";
}

TEST(ManyHosts, TwentyHostsWithAServerDelayAndLossLoseNothingAndFindACutHostAgain) {
    const std::string json = "/tmp/" + testsupport::unique_name("scale") + ".json";
    const std::string command = two_cores() + std::string(VARNEL_SOURCE_DIR) +
                                "/scripts/scale --hosts 20 --discovery server" +
                                " --delay 5 --jitter 2 --loss 1 --seconds 5 --cut 8 --json " + json +
                                " --build-dir " + testsupport::bin_dir() + "/.. 2>&1";
    std::string output;
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr) << "cannot run " << command;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) {
        output.append(buf, n);
    }
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    if (WEXITSTATUS(status) == kSkipped) {
        GTEST_SKIP() << "this machine cannot host the run (namespaces, a bridge or kernel limits): "
                     << output;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;

    std::ifstream in(json);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no figures in " << json << "\n" << output;
    std::remove(json.c_str());
    const auto f = nlohmann::json::parse(line);

    EXPECT_EQ(f["services_done"], 10) << output;
    EXPECT_EQ(f["commands_sent"], 10 * 10 * 5) << output;
    EXPECT_EQ(f["telemetry_sent"], 10 * 10 * 5) << output;
    EXPECT_EQ(f["commands_lost"], 0) << output;
    EXPECT_EQ(f["telemetry_lost_ledger"], 0) << output;
    EXPECT_EQ(f["telemetry_lost_node"], 0) << output;
    EXPECT_GT(f["reports"].get<int>(), 0) << output;
    EXPECT_GT(f["frames_lost"].get<int>(), 0) << "the bridge dropped nothing: the loss was not on\n"
                                              << output;
    // Hosts 2, 4, … 20: five services, and one participant on each of 12 … 20.
    EXPECT_EQ(f["cut_peers"], 5 + 5) << output;
    EXPECT_EQ(f["cut_noticed"], f["cut_peers"]) << output;
    EXPECT_EQ(f["cut_met_again"], f["cut_peers"]) << output;
    // Every cut host reaches host 1 again: a reader started at the heal, and the watch, there
    // since the start, hear each one.
    EXPECT_EQ(f["cut_reachable"], f["cut_peers"]) << output;
    EXPECT_EQ(f["cut_heard_again"], f["cut_peers"]) << output;
    EXPECT_FALSE(f["report_after_heal_s"].is_null()) << "no report after the heal\n" << output;
    rel::figure("20 hosts, discovery server, 5±2 ms and 1 % loss: matched all ten after " +
                f["matched_all_s"].dump() + " s, " + f["reports_per_s"].dump() + " reports/s, " +
                f["commands_lost"].dump() + " of " + f["commands_sent"].dump() + " commands lost (" +
                f["frames_lost"].dump() + " frames dropped); cut 8 s: " + f["cut_noticed"].dump() +
                " peers lost after " + f["notice_first_s"].dump() + "…" + f["notice_last_s"].dump() +
                " s, all met again within " + f["meet_last_s"].dump() + " s of the heal; the watch heard " +
                f["cut_heard_again"].dump() + " of them again");
}

}  // namespace
