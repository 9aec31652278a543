// The long run (label "long"): test-main with the ten services and, beside them, a
// subscriber of the node's commands whose handler never returns, so that its history
// fills and it stops acknowledging. The node must keep its 100 sends a second and its
// reports for as long as that lasts (VARNEL_STALL_SECONDS, default 600), and say once,
// by name, which subscriber is not keeping up.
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

TEST(NodeStall, ASubscriberThatStopsReadingHoldsBackNeitherSendsNorReports) {
    const char* env = std::getenv("VARNEL_STALL_SECONDS");
    const int seconds = env != nullptr ? std::atoi(env) : 600;
    ASSERT_GT(seconds, 0);
    const testsupport::NodeHost host;
    auto node = host.spawn("test-main");
    ASSERT_TRUE(node->wait_for_text(kSend, 30s)) << node->output();
    auto services = host.spawn("test-services", {"--rate", "10", "--wait", "0", "-q"});
    auto staller = host.spawn("test-peer", {"services", "--tag", testsupport::unique_name("stall"),
                                            "--services", "10", "--rounds", "1", "--stall"});
    ASSERT_TRUE(staller->wait_for_text("test-peer: sent", 60s)) << staller->output();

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
    const size_t stall_lines = node->count_lines("not keeping up");
    const size_t named = node->count_lines("'stall_Service'");

    rel::figure("node with a subscriber that stopped reading, " + std::to_string(seconds) + " s: " +
                std::to_string(sends) + " sends (" + std::to_string(sends / static_cast<size_t>(seconds)) +
                "/s), " + std::to_string(node->count_lines(kReport)) + " reports, " +
                std::to_string(reports_in_last_minute) + " in the last stretch, stall logged " +
                std::to_string(stall_lines) + " time(s)");
    EXPECT_TRUE(node_running) << node->output();
    EXPECT_GE(sends, static_cast<size_t>(seconds) * 90) << "fewer than 90 sends a second";
    EXPECT_GT(reports_in_last_minute, 0u) << "no reports at the end";
    if (seconds > 110) {  // the node's history of 10,000 sends fills after about 100 s
        EXPECT_EQ(stall_lines, 1u);
        EXPECT_GE(named, 1u);
    }
    staller->signal(SIGTERM);
    services->signal(SIGTERM);
}

}  // namespace
