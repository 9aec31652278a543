// The tools end to end with the node, test-main, which always joins domain 0: each test
// runs in network and mount namespaces of its own, so that no other node on the machine
// adds traffic. Where namespaces cannot be made they run on the host, one at a time
// (RESOURCE_LOCK domain0), and the checks look for content only these tests produce.
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "IsolatedHost.h"
#include "ToolsTestSupport.h"

namespace {

using namespace tools_test;
using testsupport::Process;

const std::string kRule(50, '=');
const std::string kTime = R"(^\d\d:\d\d:\d\d\.\d{3}  )";

// The slot line of service k when every service sends `size` bytes of its own pattern.
std::string slot_line(int k, int size) {
    const char high = "0123456789A"[k];
    std::string line = "Test" + std::to_string(k) + "数据 [" + std::to_string(size) + "字节]:";
    for (int i = 0; i < size; ++i) {
        line += std::string(" ") + high + "0123456789ABCDEF"[i];
    }
    return line;
}

// Whether the output holds a whole summary report with all ten slots from test-services.
bool has_complete_report(const std::vector<std::string>& lines, int size) {
    for (size_t i = 1; i + 12 < lines.size(); ++i) {
        if (lines[i] != "              总结构体数据汇总" || lines[i - 1] != kRule || lines[i + 1] != kRule) {
            continue;
        }
        bool all = lines[i + 12] == kRule;
        for (int k = 1; k <= 10 && all; ++k) {
            all = lines[i + 1 + k] == slot_line(k, size);
        }
        if (all) {
            return true;
        }
    }
    return false;
}

enum class End { Seconds, Interrupt, Terminate };

class Demo : public ::testing::TestWithParam<End> {};

TEST_P(Demo, ShowsSendsAReportAndTelemetryAndLeavesNoProcessBehind) {
    const End end = GetParam();
    // A payload size of its own makes this demo's report recognisable among other traffic.
    const testsupport::NodeHost host;
    auto demo_process =
        host.spawn(VARNEL_DEMO_SCRIPT, {"--no-build", "--build-dir", VARNEL_BUILD_DIR, "--seconds",
                                        end == End::Seconds ? "10" : "600", "--", "--size", "7"});
    Process& demo = *demo_process;
    const auto [node_pid, services_pid] = tools_test::demo_pids(demo, kBusTimeout);
    ASSERT_NE(node_pid, 0) << demo.output();

    EXPECT_TRUE(demo.wait_for_text("第 1 次发送测试数据...", kBusTimeout)) << demo.output();
    EXPECT_TRUE(demo.wait_for_text("[遥测数据] 来自 sensor_Service 到 test_Service (8字节)", kBusTimeout))
        << demo.output();
    EXPECT_TRUE(testsupport::wait_until([&] { return has_complete_report(demo.lines(), 7); }, kBusTimeout))
        << demo.output();

    if (end == End::Interrupt) {
        demo.signal(SIGINT);
    } else if (end == End::Terminate) {
        demo.signal(SIGTERM);
    }
    EXPECT_EQ(finish(demo), 0) << demo.output();
    EXPECT_TRUE(demo.wait_for_text("demo: stopped (", kBusTimeout)) << demo.output();
    EXPECT_FALSE(running_as(node_pid, "test-main"));
    EXPECT_FALSE(running_as(services_pid, "test-services"));
    EXPECT_NE(demo.output().find("[test-services] sent "), std::string::npos) << demo.output();
}

INSTANTIATE_TEST_SUITE_P(Ends, Demo, ::testing::Values(End::Seconds, End::Interrupt, End::Terminate));

// The last lines of a chatty program's output, for a failure message.
std::string tail(const Process& p, size_t n) {
    const auto lines = p.lines();
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) {
        out += lines[i] + "\n";
    }
    return out;
}

TEST(MonitorWithNode, ShowsTheNodesOwnSends) {
    const testsupport::NodeHost host;
    auto node_process = host.spawn("test-main");
    Process& node = *node_process;
    // The monitor's log stays on, so that a failure shows what it matched.
    auto mon_process = host.spawn("bus-monitor", {"--domain", "0", "-T", "Command", "--filter",
                                                  "source = 'test_Service'", "--count", "20"});
    Process& mon = *mon_process;
    ASSERT_EQ(finish(mon), 0) << mon.output() << "\n--- test-main, last lines:\n" << tail(node, 30);
    EXPECT_EQ(
        matching(mon,
                 std::regex(kTime + "Command  test_Service → test_Service  command  4 bytes  55 AA 55 AA$"))
            .size(),
        20u)
        << mon.output();
    EXPECT_TRUE(node.running()) << tail(node, 30);
}

// Every summary report in the output, each as its lines from the first rule to the last.
std::vector<std::vector<std::string>> reports(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> out;
    for (size_t i = 1; i + 12 < lines.size(); ++i) {
        if (lines[i] == "              总结构体数据汇总" && lines[i - 1] == kRule && lines[i + 1] == kRule &&
            lines[i + 12] == kRule) {
            out.emplace_back(lines.begin() + static_cast<long>(i) - 1,
                             lines.begin() + static_cast<long>(i) + 13);
        }
    }
    return out;
}

// The ten services as recorded by bus-monitor, played back by bus-replay into a fresh node:
// the node prints the same reports as it did for the services themselves.
TEST(ReplayWithNode, ARecordingOfTheTenServicesGivesTheSameReports) {
    const testsupport::NodeHost host;
    const std::string db = "/tmp/" + testsupport::unique_name("replay-node") + ".db";
    std::vector<std::vector<std::string>> live;
    {
        auto node = host.spawn("test-main");
        auto mon = host.spawn("bus-monitor", {"--domain", "0", "-q", "-T", "Command", "--filter",
                                              "source <> 'test_Service'", "--record", db, "--stats"});
        auto services = host.spawn("test-services",
                                   {"--domain", "0", "-q", "--count", "10", "--rate", "5", "--size", "9"});
        ASSERT_EQ(finish(*services), 0) << services->output();
        // Each of the two subscribers may have come in a round or two after the first commands.
        EXPECT_TRUE(testsupport::wait_until([&] { return reports(node->lines()).size() >= 5; }, kBusTimeout))
            << tail(*node, 40);
        live = reports(node->lines());
        mon->signal(SIGINT);
        ASSERT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
    }
    ASSERT_FALSE(live.empty());
    for (const auto& r : live) {
        EXPECT_EQ(r, live.front());  // every round the same payloads
    }
    EXPECT_TRUE(has_complete_report(live.front(), 9));

    // The monitor may have come in a little after the first commands: what it recorded makes
    // this many complete rounds.
    auto count = host.spawn("/usr/bin/sqlite3", {db, "SELECT COUNT(*) / 10 FROM messages"});
    ASSERT_EQ(finish(*count), 0) << count->output();
    const size_t rounds = std::stoul(count->lines().at(0));
    ASSERT_GE(rounds, 4u);

    auto node = host.spawn("test-main");
    auto replay = host.spawn("bus-replay", {"--domain", "0", "-q", db, "--wait", "60"});
    ASSERT_EQ(finish(*replay), 0) << replay->output();
    EXPECT_TRUE(testsupport::wait_until([&] { return reports(node->lines()).size() >= rounds; }, kBusTimeout))
        << tail(*node, 40);
    const auto replayed = reports(node->lines());
    EXPECT_EQ(replayed.size(), rounds);
    for (const auto& r : replayed) {
        EXPECT_EQ(r, live.front());
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::unlink((db + suffix).c_str());
    }
}

// bus-send beside the node and two monitors that are all on the bus before it starts: each
// of the three gets every message, every time. Before, bus-send sent once the first reader
// had matched, and the others, matched milliseconds later, missed it.
TEST(BusSendWithNode, ReachesTheNodeAndTwoMonitorsEveryTime) {
    const testsupport::NodeHost host;
    auto watcher = host.spawn("bus-monitor", {"--peers", "-q", "-n", "watcher"});
    auto node = host.spawn("test-main");
    auto mon1 = host.spawn("bus-monitor", {"-q", "-n", "mon1", "-T", "Telemetry"});
    auto mon2 = host.spawn("bus-monitor", {"-q", "-n", "mon2", "-T", "Telemetry"});
    for (const std::string who : {"AD_Hardware_Service", "mon1", "mon2"}) {
        ASSERT_TRUE(wait_for_reader(*watcher, who, "Telemetry")) << watcher->output();
    }
    constexpr int kTries = 20;
    for (int i = 1; i <= kTries; ++i) {
        const std::string source = "probe_" + std::to_string(i);
        auto send =
            host.spawn("bus-send", {"-q", "-n", "sender_" + std::to_string(i), "-T", "Telemetry", "--source",
                                    source, "--dest", "test_Service", "--kind", "telemetry", "--size", "3"});
        ASSERT_EQ(finish(*send), 0) << send->output();
        EXPECT_NE(send->output().find("; acknowledged by 3 of 3 subscribers"), std::string::npos)
            << send->output();
        // Acknowledged means each has it: the waits only give their printing time.
        EXPECT_TRUE(
            mon1->wait_for_text("  " + source + " → test_Service  telemetry  3 bytes  00 01 02", kBusTimeout))
            << "try " << i << ": mon1 missed it\n"
            << mon1->output();
        EXPECT_TRUE(
            mon2->wait_for_text("  " + source + " → test_Service  telemetry  3 bytes  00 01 02", kBusTimeout))
            << "try " << i << ": mon2 missed it\n"
            << mon2->output();
        EXPECT_TRUE(
            node->wait_for_text("[遥测数据] 来自 " + source + " 到 test_Service (3字节)", kBusTimeout))
            << "try " << i << ": the node missed it\n"
            << tail(*node, 30);
    }
    for (int i = 1; i <= kTries; ++i) {
        const std::string source = "probe_" + std::to_string(i) + " →";
        EXPECT_EQ(mon1->count_lines(source), 1u) << mon1->output();
        EXPECT_EQ(mon2->count_lines(source), 1u) << mon2->output();
    }
}

}  // namespace
