// The node under load and with peers that die: test-main and test-services as processes on
// domain 0 (test-main's fixed domain), in namespaces of the test's own, so that no other
// node or service on the machine adds to the counts.
#include <gtest/gtest.h>

#include <csignal>

#include "Figure.h"
#include "IsolatedHost.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::unique_name;

namespace {

// These tests start the node, the services and a doomed peer as separate processes and judge them
// only by exit status and printed text. Counting report lines shows how many cycles completed,
// since a report needs something from all ten services. Each test first waits for a line proving
// the node is up or has met the services, then adds load or kills a process, and finally waits for
// the counts or lines that show recovery.
const char kReport[] = "总结构体数据汇总";
const char kTelemetry[] = "[遥测数据] 来自 ";

TEST(NodeLoad, TenServicesAtFullSpeedWithATelemetryFloodLoseNothing) {
    const testsupport::NodeHost host;
    auto node = host.spawn("test-main");
    ASSERT_TRUE(node->wait_for_text("次发送测试数据", 30s)) << node->output();
    constexpr int kEach = 10000;
    const std::string flood = unique_name("flood");
    auto services = host.spawn("test-services", {"--name", unique_name("services"), "--rate", "100000",
                                                 "--count", std::to_string(kEach), "--telemetry", flood,
                                                 "--telemetry-rate", "100000", "--quiet"});
    EXPECT_EQ(services->wait_exit(300s), 0) << services->output();
    // The trailing space ends the name, so a longer name that merely starts with this one is not
    // counted.
    const std::string telemetry_line = kTelemetry + flood + " ";
    // The result is not checked: on a timeout the figure is still printed, and the exact
    // comparisons below report the shortfall. They also fail on a surplus, which this wait lets
    // through.
    testsupport::wait_until(
        [&] { return node->count_lines(kReport) >= kEach && node->count_lines(telemetry_line) >= kEach; },
        60s);
    const size_t reports = node->count_lines(kReport), telemetry = node->count_lines(telemetry_line);
    // The casts to long keep the subtraction signed: 10001 reports would show as -1 lost instead
    // of wrapping to a huge unsigned number.
    rel::figure("10 services x " + std::to_string(kEach) + " commands at full speed with " +
                std::to_string(kEach) + " telemetry messages: " + std::to_string(reports) + " reports, " +
                std::to_string(telemetry) + " telemetry lines; lost " +
                std::to_string(kEach - static_cast<long>(reports)) + " commands, " +
                std::to_string(kEach - static_cast<long>(telemetry)) + " telemetry");
    EXPECT_EQ(reports, static_cast<size_t>(kEach));
    EXPECT_EQ(telemetry, static_cast<size_t>(kEach));
    EXPECT_TRUE(node->running());
}

TEST(NodePeers, AKilledServiceIsSeenToExpireAndTheCycleCompletesWhenItIsBack) {
    const testsupport::NodeHost host;
    auto node = host.spawn("test-main");
    ASSERT_TRUE(node->wait_for_text("次发送测试数据", 30s)) << node->output();
    // The peer events of the bus, as data: another client's view of who joins and why one left.
    auto watcher = host.spawn("bus-monitor", {"--peers", "-q", "-n", "watcher"});
    ASSERT_TRUE(watcher->wait_for_text("+ 'AD_Hardware_Service' joined", 30s)) << watcher->output();
    // Services 1-9 report once; service 10 is played by a process that dies before it reports.
    const std::string nine = unique_name("nine");
    auto first =
        host.spawn("test-services", {"--name", nine, "--services", "1-9", "--count", "1", "--quiet"});
    EXPECT_EQ(first->wait_exit(60s), 0) << first->output();
    {
        // It is ready once its writer has matched the node's reader, so the node knows it; it sends nothing.
        auto doomed = host.spawn(
            "test-peer", {"services", "--tag", unique_name("doomed"), "--services", "10", "--rounds", "0"});
        ASSERT_TRUE(doomed->wait_for_line([](const std::string& l) { return l == "test-peer: ready"; }, 60s))
            << doomed->output();
        ASSERT_TRUE(watcher->wait_for_text("+ 'test10_Service' joined", 30s)) << watcher->output();
        doomed->signal(SIGKILL);
        doomed->wait_exit(10s);
    }
    const size_t before = node->count_lines(kReport);
    ASSERT_TRUE(watcher->wait_for_text("- 'test10_Service' left (lease expired)", 60s))
        << watcher->output() << "\n--- the node:\n"
        << node->output();
    const std::string tenth = unique_name("tenth");
    auto back = host.spawn("test-services", {"--name", tenth, "--services", "10", "--count", "1", "--quiet"});
    EXPECT_EQ(back->wait_exit(60s), 0) << back->output();
    ASSERT_TRUE(testsupport::wait_until([&] { return node->count_lines(kReport) > before; }, 30s))
        << node->output();
    rel::figure("service killed with SIGKILL mid-cycle: lease expiry seen, cycle completed after restart (" +
                std::to_string(node->count_lines(kReport) - before) + " report)");
}

TEST(NodePeers, ARestartedNodeIsFoundAgainByRunningServices) {
    const testsupport::NodeHost host;
    const std::string name = unique_name("services");
    auto services = host.spawn("test-services", {"--name", name, "--rate", "20", "--wait", "0"});
    auto node = host.spawn("test-main");
    // A first report proves that node and services had met before the kill, so what follows tests
    // finding each other again, not first discovery.
    ASSERT_TRUE(node->wait_for_text(kReport, 30s)) << node->output();
    node->signal(SIGKILL);
    node->wait_exit(10s);
    // Taken before the spawn, so the figure includes the new process's own start-up. It is only
    // recorded; the bound on it is the 30 s wait below.
    const auto restarted = std::chrono::steady_clock::now();
    // The handle now refers to the new process, so the report awaited next cannot be one the
    // killed node printed.
    node = host.spawn("test-main");
    ASSERT_TRUE(node->wait_for_text(kReport, 30s)) << node->output() << "\nthe services:\n"
                                                   << services->output();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted)
            .count();
    rel::figure("node killed with SIGKILL and restarted: first report " + std::to_string(ms) +
                " ms after the restart (node lease 3000 ms)");
    EXPECT_TRUE(services->running());
    services->signal(SIGTERM);
    services->wait_exit(10s);
}

}  // namespace
