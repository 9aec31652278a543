// The long run (label "long"): test-main with the ten services and, beside them, a
// subscriber of the node's commands that stops reading: a bus client whose handler never
// returns, or a Cyclone DDS reader whose history holds 100 samples and never takes. The node
// must keep its 100 sends a second and its reports for as long as that lasts
// (VARNEL_STALL_SECONDS, default 600). The Cyclone reader's history fills and it stops
// acknowledging: the node says once that a subscriber is not keeping up. The bus client,
// once its own history is full, drops the oldest itself and says so, and goes on
// acknowledging: the node has no one to give up.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "Figure.h"
#include "IsolatedHost.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

const char kReport[] = "总结构体数据汇总";
const char kSend[] = "次发送测试数据";

enum class Staller { BusClient, Cyclone };

class NodeStall : public testing::TestWithParam<Staller> {};

TEST_P(NodeStall, ASubscriberThatStopsReadingHoldsBackNeitherSendsNorReports) {
    const char* env = std::getenv("VARNEL_STALL_SECONDS");
    const int seconds = env != nullptr ? std::atoi(env) : 600;
    ASSERT_GT(seconds, 0);
    const testsupport::NodeHost host;
    auto node = host.spawn("test-main");
    ASSERT_TRUE(node->wait_for_text(kSend, 30s)) << node->output();
    auto services = host.spawn("test-services", {"--rate", "10", "--wait", "0", "-q"});
    const bool cyclone = GetParam() == Staller::Cyclone;
    // The Cyclone reader acknowledges its first 100 samples and then nothing; the bus
    // client's history holds 10,000 first. Both stay longer than the run.
    auto staller = cyclone
                       ? host.spawn("cyclone_peer", {"stall", "0", "Command", std::to_string(seconds + 120)},
                                    testsupport::cyclone_host_only())
                       : host.spawn("test-peer", {"services", "--tag", testsupport::unique_name("stall"),
                                                  "--services", "10", "--rounds", "1", "--stall"});
    ASSERT_TRUE(staller->wait_for_text(cyclone ? "ready" : "test-peer: sent", 60s)) << staller->output();

    const auto start = std::chrono::steady_clock::now();
    const size_t sends_at_start = node->count_lines(kSend);
    size_t reports_in_last_minute = 0;
    const auto minute_before_end = start + std::chrono::seconds(seconds > 120 ? seconds - 60 : seconds / 2);
    std::this_thread::sleep_until(minute_before_end);
    const size_t reports_before_last = node->count_lines(kReport);
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    const size_t sends = node->count_lines(kSend) - sends_at_start;
    reports_in_last_minute = node->count_lines(kReport) - reports_before_last;
    const bool node_running = node->running();
    // The node's give-ups show only in its console (its code stays as it is): the client's line,
    // told once per writer, is the subject here.
    const size_t stall_lines = node->count_lines("not keeping up");
    // The bus client's status, as test-peer prints it each time its drops have grown.
    const size_t dropped_lines = staller->count_lines("test-peer: stall_Service dropped_for_stuck_handler=");
    // The node's history of 10,000 fills 100 s after the Cyclone reader stopped acknowledging;
    // the bus client's history of 10,000 fills within 100 s (the node's commands and the
    // services' to the same destination) and it drops a second after.
    const int stall_after = 110;

    rel::figure("node with a subscriber that stopped reading, " + std::to_string(seconds) +
                " s: " + std::string(cyclone ? "Cyclone DDS" : "bus client") + ", " + std::to_string(sends) +
                " sends (" + std::to_string(sends / static_cast<size_t>(seconds)) + "/s), " +
                std::to_string(node->count_lines(kReport)) + " reports, " +
                std::to_string(reports_in_last_minute) + " in the last stretch, stall logged " +
                std::to_string(stall_lines) + " time(s)" +
                (cyclone ? std::string()
                         : ", drops logged by the subscriber " + std::to_string(dropped_lines) + " time(s)"));
    EXPECT_TRUE(node_running) << node->output();
    EXPECT_GE(sends, static_cast<size_t>(seconds) * 90) << "fewer than 90 sends a second";
    EXPECT_GT(reports_in_last_minute, 0u) << "no reports at the end";
    if (cyclone) {
        if (seconds > stall_after) {
            EXPECT_EQ(stall_lines, 1u);
        }
    } else {
        EXPECT_EQ(stall_lines, 0u) << "the bus client stopped acknowledging";
        if (seconds > stall_after) {
            EXPECT_GE(dropped_lines, 1u) << staller->output();
        }
    }
    staller->signal(SIGTERM);
    services->signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Stallers, NodeStall, testing::Values(Staller::BusClient, Staller::Cyclone),
                         [](const testing::TestParamInfo<Staller>& info) {
                             return info.param == Staller::Cyclone ? "CycloneHistoryOf100" : "BusClient";
                         });

}  // namespace
