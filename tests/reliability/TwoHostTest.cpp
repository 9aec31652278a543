// The node and the services on two hosts: two network namespaces (each with its own
// /dev/shm, so shared memory cannot carry what the link does not) joined by a veth pair,
// both sides in network scope. The link is cut by taking the node's end down, which the
// other end sees as a lost carrier, and restored by bringing it up again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "Figure.h"
#include "IsolatedHost.h"
#include "RequireIsolation.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::IsolatedHost;
using testsupport::Process;
using testsupport::unique_name;

namespace {

// Counted as lines in the node's output. One report takes a command from each of the ten services,
// so n reports stand for n complete rounds.
const char kReport[] = "总结构体数据汇总";
// The node's commands carry "test_Service" as their source.
const char kNodeCommand[] = "Command  test_Service → test_Service";
// Both addresses lie in one /24, so each host reaches the other straight over the veth pair, with
// no gateway or extra unicast route.
const std::string kNodeAddress = "10.77.0.1/24";
const std::string kServiceAddress = "10.77.0.2/24";

class TwoHosts : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ISOLATED_HOST(node_host_);
        REQUIRE_ISOLATED_HOST(service_host_);
        std::string out;
        if (node_host_.run({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns",
                            std::to_string(service_host_.pid())},
                           &out) != 0) {
            GTEST_SKIP() << "no veth pair can be made here: " << out;
        }
        bring_up(node_host_, "va", kNodeAddress);
        bring_up(service_host_, "vb", kServiceAddress);
    }

    // The address, the link and a route for discovery's multicast.
    static void bring_up(const IsolatedHost& host, const std::string& device, const std::string& address) {
        std::string out;
        // `replace` succeeds whether or not the address is already there. That matters because
        // restore() runs this a second time on a device that has kept its address.
        ASSERT_EQ(host.run({"ip", "addr", "replace", address, "dev", device}, &out), 0) << out;
        ASSERT_EQ(host.run({"ip", "link", "set", device, "up"}, &out), 0) << out;
        // This has to follow the `up` step: the kernel refuses a route through a device that is
        // down.
        ASSERT_EQ(host.run({"ip", "route", "replace", "224.0.0.0/4", "dev", device}, &out), 0) << out;
    }

    // Only va is touched. The processes on both hosts keep running and are told nothing, so they
    // can notice the cut only through the network.
    void cut() {
        std::string out;
        ASSERT_EQ(node_host_.run({"ip", "link", "set", "va", "down"}, &out), 0) << out;
    }

    // Taking the link down dropped its routes; bringing it up restores the subnet's only.
    void restore() { bring_up(node_host_, "va", kNodeAddress); }

    static std::map<std::string, std::string> network_scope() { return {{"VARNEL_SCOPE", "network"}}; }

    // Starts a program from the build's bin folder inside the given host's namespaces. The caller
    // owns the returned process.
    std::unique_ptr<Process> in(const IsolatedHost& host, const std::string& program,
                                std::vector<std::string> args) {
        return host.spawn(testsupport::bin_dir() + "/" + program, std::move(args), network_scope());
    }

    // Call this first in a test: node_ and monitor_ are null until it has run. The monitor starts
    // only once the node has announced its first send.
    void start_node() {
        node_ = in(node_host_, "test-main", {});
        ASSERT_TRUE(node_->wait_for_text("第 1 次发送测试数据...", 30s)) << node_->output();
        // The node's commands as the other host sees them.
        monitor_ = in(service_host_, "bus-monitor",
                      {"--topic", "Command", "--filter", "source = 'test_Service'", "--bytes", "4"});
    }

    // n is a total since the node started, not a number of new reports. To wait for ten more, pass
    // the count so far plus ten.
    bool wait_for_reports(size_t n, std::chrono::milliseconds timeout) {
        return testsupport::wait_until([&] { return node_->count_lines(kReport) >= n; }, timeout);
    }

    // Also a running total, so the tests take a reading beforehand and compare later readings with
    // it.
    size_t node_commands_seen() const { return monitor_->count_lines(kNodeCommand); }

    IsolatedHost node_host_;
    IsolatedHost service_host_;
    std::unique_ptr<Process> node_;
    std::unique_ptr<Process> monitor_;
};

TEST_F(TwoHosts, ACutShorterThanTheLeaseLosesNothing) {
    start_node();
    constexpr int kEach = 500;
    const std::string name = unique_name("services");
    const std::string telemetry = unique_name("tlm");
    // Telemetry gets a unique name of its own, so its lines in the node's output can be counted
    // apart from the reports.
    auto services = in(service_host_, "test-services",
                       {"--name", name, "--rate", "50", "--count", std::to_string(kEach), "--telemetry",
                        telemetry, "--telemetry-rate", "50", "--quiet"});
    ASSERT_TRUE(wait_for_reports(50, 60s)) << node_->output() << services->output();
    // Traffic must be flowing both ways before the cut: the reports prove services to node, and
    // this proves node to the other host. Otherwise a later silence could be mere slow discovery.
    ASSERT_TRUE(testsupport::wait_until([&] { return node_commands_seen() > 0; }, 30s)) << monitor_->output();

    const size_t reports_at_cut = node_->count_lines(kReport);
    cut();
    std::this_thread::sleep_for(1500ms);  // half the participants' 3 s lease
    const size_t reports_in_cut = node_->count_lines(kReport) - reports_at_cut;
    // Read while the link is still down, so whatever is counted beyond it reached the monitor
    // after this point.
    const size_t seen_before_restore = node_commands_seen();
    restore();

    EXPECT_EQ(services->wait_exit(60s), 0) << services->output();
    // The closing space ends the name, so a source whose name merely begins with this one is not
    // counted.
    const std::string telemetry_line = "[遥测数据] 来自 " + telemetry + " ";
    // The result is ignored on purpose. On a timeout the figure is still recorded, and the exact
    // comparisons below show how many are missing.
    testsupport::wait_until(
        [&] { return node_->count_lines(kReport) >= kEach && node_->count_lines(telemetry_line) >= kEach; },
        30s);
    EXPECT_TRUE(testsupport::wait_until([&] { return node_commands_seen() > seen_before_restore + 50; }, 30s))
        << "the node's commands did not reach the other host again\n"
        << monitor_->output();
    const size_t reports = node_->count_lines(kReport);
    const size_t telemetry_lines = node_->count_lines(telemetry_line);
    // The losses are computed as signed numbers, so a surplus shows as a negative: 503 reports
    // against 500 sent gives -3 instead of a huge unsigned value.
    rel::figure("link cut for 1.5 s (lease 3 s) while 10 services sent " + std::to_string(kEach) +
                " commands each and " + std::to_string(kEach) + " telemetry from the other host: " +
                std::to_string(reports_in_cut) + " reports during the cut, " + std::to_string(reports) +
                " in all, " + std::to_string(telemetry_lines) + " telemetry lines; lost " +
                std::to_string(kEach - static_cast<long>(reports)) + " commands, " +
                std::to_string(kEach - static_cast<long>(telemetry_lines)) + " telemetry; " +
                std::to_string(node_commands_seen()) + " node commands seen across the link");
    // Equality catches both directions: 499 would mean a loss and 501 a repeat.
    EXPECT_EQ(reports, static_cast<size_t>(kEach)) << node_->output();
    EXPECT_EQ(telemetry_lines, static_cast<size_t>(kEach));
    EXPECT_TRUE(node_->running());
}

TEST_F(TwoHosts, AfterACutLongerThanTheLeaseThePeersMeetAgainAndTheFlowResumes) {
    start_node();
    const std::string name = unique_name("services");
    auto services = in(service_host_, "test-services", {"--name", name, "--rate", "20"});
    ASSERT_TRUE(wait_for_reports(10, 60s)) << node_->output() << services->output();
    ASSERT_TRUE(testsupport::wait_until([&] { return node_commands_seen() > 0; }, 30s)) << monitor_->output();

    // Each host's view of the other, as peer events: a watcher beside the node and one beside
    // the services.
    auto node_side = in(node_host_, "bus-monitor", {"--peers", "-q", "-n", "node_side"});
    auto service_side = in(service_host_, "bus-monitor", {"--peers", "-q", "-n", "service_side"});
    ASSERT_TRUE(node_side->wait_for_text("+ '" + name + "' joined", 30s)) << node_side->output();
    ASSERT_TRUE(service_side->wait_for_text("+ 'AD_Hardware_Service' joined", 30s)) << service_side->output();

    const auto cut_at = std::chrono::steady_clock::now();
    cut();
    // Both sides give the other up once its lease has run out.
    EXPECT_TRUE(node_side->wait_for_text("- '" + name + "' left (lease expired)", 30s))
        << node_side->output();
    EXPECT_TRUE(service_side->wait_for_text("- 'AD_Hardware_Service' left (lease expired)", 30s))
        << service_side->output();
    const auto cut_for =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut_at);
    const size_t reports_at_restore = node_->count_lines(kReport);
    const size_t seen_at_restore = node_commands_seen();
    restore();

    // Reports again (each needs all ten services' commands) show that the node has them back.
    const auto restored_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_for_reports(reports_at_restore + 10, 30s)) << node_->output();
    const auto resumed_after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restored_at);
    EXPECT_TRUE(testsupport::wait_until([&] { return node_commands_seen() > seen_at_restore + 50; }, 30s))
        << monitor_->output();
    rel::figure("link cut for " + std::to_string(cut_for.count()) +
                " ms (lease 3 s): both sides saw the other's lease expire; after the restore " +
                std::to_string(node_->count_lines(kReport) - reports_at_restore) + " reports within " +
                std::to_string(resumed_after.count()) + " ms, " +
                std::to_string(node_commands_seen() - seen_at_restore) +
                " node commands seen across the link");
    EXPECT_TRUE(node_->running());
    EXPECT_TRUE(services->running());
}

}  // namespace
