// scripts/demo --isolated, run from this host as a user would: it makes its network and mount
// namespaces itself, so the node's bus and its shared memory stay in there, and it leaves
// nothing behind when its time is up.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "IsolatedHost.h"
#include "RequireIsolation.h"
#include "ToolsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace tools_test;
using testsupport::Process;

// The names in a /dev/shm (the host's, or one seen through /proc/PID/root).
std::set<std::string> shm_names(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

// The processes whose environment holds `entry` (each process the demo started inherits it).
std::vector<pid_t> processes_with(const std::string& entry) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(e.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (env.find(entry + '\0') != std::string::npos) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

TEST(IsolatedDemo, ShowsSendsAndAReportAndLeavesNoProcessAndNothingInTheHostsDevShm) {
    {
        const testsupport::IsolatedHost probe;  // whether this machine can make namespaces at all
        REQUIRE_ISOLATED_HOST(probe);
    }
    const std::string mark = "VARNEL_TEST_MARK=" + testsupport::unique_name("demo-isolated");
    // A payload size of its own makes this demo's report recognisable.
    auto demo_process = std::make_unique<Process>(
        VARNEL_DEMO_SCRIPT,
        std::vector<std::string>{"--isolated", "--no-build", "--build-dir", VARNEL_BUILD_DIR, "--seconds",
                                 "10", "--", "--size", "6"},
        std::map<std::string, std::string>{{"VARNEL_TEST_MARK", mark.substr(mark.find('=') + 1)}});
    Process& demo = *demo_process;
    const auto [node_pid, services_pid] = tools_test::demo_pids(demo, kBusTimeout);
    ASSERT_NE(node_pid, 0) << demo.output();
    EXPECT_NE(demo.output().find("of their own (network and mount namespaces"), std::string::npos)
        << demo.output();

    EXPECT_TRUE(demo.wait_for_text("第 1 次发送测试数据...", kBusTimeout)) << demo.output();
    EXPECT_TRUE(demo.wait_for_text("              总结构体数据汇总", kBusTimeout)) << demo.output();
    EXPECT_TRUE(demo.wait_for_text("Test10数据 [6字节]: A0 A1 A2 A3 A4 A5", kBusTimeout)) << demo.output();

    // The demo's own /dev/shm, seen through the node's root while it runs: Fast DDS's segments
    // are there, and none of them is on the host's. Port files are named by the domain alone
    // (another node on the host's domain 0 may hold one of the same name): the segments are
    // named by participant.
    std::set<std::string> inside;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            inside = shm_names("/proc/" + std::to_string(node_pid) + "/root/dev/shm");
            return !inside.empty();
        },
        kBusTimeout))
        << "no shared memory in the demo's /dev/shm\n"
        << demo.output();
    const auto on_host = [&] {
        std::vector<std::string> found;
        const auto host = shm_names("/dev/shm");
        for (const auto& name : inside) {
            if (name.find("_port") == std::string::npos && host.count(name) != 0) {
                found.push_back(name);
            }
        }
        return found;
    };
    EXPECT_EQ(on_host(), std::vector<std::string>{});

    EXPECT_EQ(finish(demo), 0) << demo.output();
    EXPECT_TRUE(demo.wait_for_text("demo: stopped (after 10 s); no process left behind", kBusTimeout))
        << demo.output();
    EXPECT_EQ(processes_with(mark), std::vector<pid_t>{});
    EXPECT_EQ(on_host(), std::vector<std::string>{});
}

}  // namespace
