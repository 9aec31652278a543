// The node and its peers on a secured bus, each test on a host of its own (network and mount
// namespaces: domain 0, its own loopback and /dev/shm). One keystore grants the node, the
// services and a listener; a second keystore, and peers with no credentials at all, stand
// for everyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "IsolatedHost.h"
#include "RequireIsolation.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::IsolatedHost;
using testsupport::Process;

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

const char kReport[] = "总结构体数据汇总";
const char kTelemetry[] = "[遥测数据] 来自 ";
// The node's own commands as bus-monitor shows them.
const char kNodeCommand[] = "test_Service → test_Service";

std::string bin(const std::string& name) {
    return testsupport::bin_dir() + "/" + name;
}

// Fast DDS over UDP on the loopback only, no shared memory: every byte between the
// participants then passes where a raw socket sees it. No security properties, so
// VARNEL_SECURITY still applies.
const char kUdpOnlyProfile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor><transport_id>udp</transport_id><type>UDPv4</type></transport_descriptor>
  </transport_descriptors>
  <participant profile_name="udp_only" is_default_profile="true">
    <rtps>
      <userTransports><transport_id>udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
      <builtin>
        <initialPeersList><locator><udpv4><address>127.0.0.1</address></udpv4></locator></initialPeersList>
      </builtin>
    </rtps>
  </participant>
</profiles>
)";

void keystore(const std::vector<std::string>& args) {
    Process tool(bin("varnel-keystore"), args);
    ASSERT_EQ(tool.wait_exit(60s), 0) << tool.output();
}

class SecuredBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/varnel-secured-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ours_ = dir_ + "/ours";
        theirs_ = dir_ + "/theirs";
        keystore({"create", ours_});
        for (const char* name : {"AD_Hardware_Service", "sec_services"}) {
            keystore({"add", ours_, name});
        }
        keystore({"add", ours_, "listener", "--subscribe", "Command", "--subscribe", "Telemetry"});
        keystore({"add", ours_, "reader_only", "--subscribe", "Command"});
        keystore({"create", theirs_});
        for (const char* name : {"AD_Hardware_Service", "intruder_b", "listener_b"}) {
            keystore({"add", theirs_, name});
        }
        std::ofstream(dir_ + "/udp-only.xml") << kUdpOnlyProfile;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    void SetUp() override { REQUIRE_ISOLATED_HOST(host_); }

    static Env ours() { return {{"VARNEL_SECURITY", ours_}}; }
    static Env theirs() { return {{"VARNEL_SECURITY", theirs_}}; }

    std::unique_ptr<Process> run(const std::string& program, std::vector<std::string> args,
                                 const Env& env = {}) {
        return host_.spawn(bin(program), std::move(args), env);
    }

    std::unique_ptr<Process> start_node(const Env& env) {
        auto node = run("test-main", {}, env);
        EXPECT_TRUE(node->wait_for_text("第 1 次发送测试数据...", 30s)) << node->output();
        return node;
    }

    IsolatedHost host_;
    static std::string dir_, ours_, theirs_;
};

std::string SecuredBus::dir_, SecuredBus::ours_, SecuredBus::theirs_;

TEST_F(SecuredBus, NodeAndServicesLoseNothingInTheBurst) {
    auto node = start_node(ours());
    EXPECT_TRUE(node->wait_for_text("scope host, secured", 1s)) << node->output();
    constexpr int kEach = 10000;
    auto services = run("test-services",
                        {"--name", "sec_services", "--rate", "100000", "--count", std::to_string(kEach),
                         "--telemetry", "flood", "--telemetry-rate", "100000", "--quiet"},
                        ours());
    EXPECT_EQ(services->wait_exit(300s), 0) << services->output();
    const std::string telemetry_line = std::string(kTelemetry) + "flood ";
    testsupport::wait_until(
        [&] { return node->count_lines(kReport) >= kEach && node->count_lines(telemetry_line) >= kEach; },
        60s);
    EXPECT_EQ(node->count_lines(kReport), static_cast<size_t>(kEach));
    EXPECT_EQ(node->count_lines(telemetry_line), static_cast<size_t>(kEach));
    EXPECT_TRUE(node->running());
}

// The node's one line and status 1, as for any other bus error.
TEST_F(SecuredBus, TheNodeWithoutAnIdentityExitsWithOneLine) {
    auto node = run("test-main", {}, {{"VARNEL_SECURITY", theirs_ + "/identities"}});
    EXPECT_EQ(node->wait_exit(30s), 1) << node->output();
    node->wait_for_output_end(5s);
    ASSERT_EQ(node->lines().size(), 1u) << node->output();
    EXPECT_EQ(node->lines()[0].rfind("test-main: Varnel: cannot join the bus as 'AD_Hardware_Service'", 0),
              0u)
        << node->output();
}

// Everyone outside the keystore at once, while the services report as usual: none of them
// hears the node's commands, and none of their commands or telemetry reaches a report.
TEST_F(SecuredBus, PeersWithoutCredentialsOrFromAnotherKeystoreHearNothingAndInjectNothing) {
    auto node = start_node(ours());
    auto listener = run("bus-monitor", {"-q", "--name", "listener"}, ours());
    auto open_monitor = run("bus-monitor", {"-q"});
    auto their_monitor = run("bus-monitor", {"-q", "--name", "listener_b"}, theirs());
    const Env cyclone = testsupport::cyclone_host_only();
    // The open peers may find each other; what counts is that none hears the node.
    auto cyclone_sub = run("cyclone_peer", {"sub", "0", "Command", "1000000"}, cyclone);
    auto cyclone_pub = run("cyclone_peer", {"pub", "0", "Command", "100"}, cyclone);
    auto raw = run("sec-raw-peer", {"8", "raw_intruder", "C0FFEE11"});
    // Intruders send for 8 s without waiting for a subscriber, as often as the services.
    auto open_intruder =
        run("test-services", {"--name", "intruder", "--bytes", "DE AD BE EF", "--telemetry", "intruder_tlm",
                              "--rate", "20", "--duration", "8", "--wait", "0"});
    auto their_intruder = run("test-services",
                              {"--name", "intruder_b", "--bytes", "BA DB AD 00", "--telemetry",
                               "intruder_b_tlm", "--rate", "20", "--duration", "8", "--wait", "0"},
                              theirs());
    auto services = run("test-services",
                        {"--name", "sec_services", "--rate", "20", "--duration", "8", "--quiet"}, ours());

    EXPECT_EQ(services->wait_exit(60s), 0) << services->output();
    EXPECT_EQ(open_intruder->wait_exit(60s), 0) << open_intruder->output();
    EXPECT_EQ(their_intruder->wait_exit(60s), 0) << their_intruder->output();
    EXPECT_EQ(raw->wait_exit(60s), 0) << raw->output();
    raw->wait_for_output_end(5s);

    // The secured side worked all along.
    EXPECT_GE(node->count_lines(kReport), 10u) << node->output();
    EXPECT_GE(listener->count_lines(kNodeCommand), 10u) << listener->output();
    // The others heard nothing of it.
    for (const Process* monitor : {open_monitor.get(), their_monitor.get()}) {
        EXPECT_EQ(monitor->count_lines(kNodeCommand), 0u) << monitor->output();
        EXPECT_EQ(monitor->count_lines("55 AA 55 AA"), 0u) << monitor->output();
    }
    EXPECT_TRUE(raw->wait_for_text(", from the node 0", 1s)) << raw->output();
    EXPECT_EQ(cyclone_sub->count_lines("GOT test_Service "), 0u) << cyclone_sub->output();
    // And nothing of theirs is in a report (Cyclone's payloads are 2 bytes, the services' 4).
    for (const char* intruding_text :
         {"DE AD BE EF", "BA DB AD 00", "C0 FF EE 11", "[2字节]", "来自 intruder"}) {
        EXPECT_EQ(node->count_lines(intruding_text), 0u) << intruding_text << "\n" << node->output();
    }
    EXPECT_EQ(listener->count_lines("intruder"), 0u) << listener->output();
}

// The lines of a refused writer or reader: the tool's own, and anything Fast DDS said of it.
std::vector<std::string> refusal_lines(const Process& p) {
    std::vector<std::string> out;
    for (const auto& line : p.lines()) {
        if (line.find("allow rule") != std::string::npos ||
            line.find("Fast DDS error") != std::string::npos || line.find(".cpp:") != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// The same identity may read "Command" only: its subscription to "Telemetry" is refused in
// one line too.
TEST_F(SecuredBus, ASubscribeOnlyIdentityIsRefusedAnotherTopicInOneLine) {
    auto monitor = run("bus-monitor", {"--name", "reader_only", "-T", "Command", "-T", "Telemetry"}, ours());
    EXPECT_EQ(monitor->wait_exit(60s), 1) << monitor->output();
    monitor->wait_for_output_end(5s);
    EXPECT_EQ(
        refusal_lines(*monitor),
        std::vector<std::string>{
            "bus-monitor: Varnel: cannot subscribe to 'Telemetry': Telemetry topic not found in allow rule"})
        << monitor->output();
}

// Its permissions grant only subscribing to "Command": Fast DDS refuses it the writer, so
// test-services fails at create_pub and nothing of it reaches the node. The refusal is one
// line, the VarnelError's, with Fast DDS's reason and none of its source paths.
TEST_F(SecuredBus, ASubscribeOnlyIdentityCannotGetACommandIntoTheReport) {
    auto node = start_node(ours());
    auto reader_only =
        run("test-services", {"--name", "reader_only", "--bytes", "DE AD BE EF", "--count", "10"}, ours());
    EXPECT_EQ(reader_only->wait_exit(60s), 1) << reader_only->output();
    reader_only->wait_for_output_end(5s);
    EXPECT_EQ(refusal_lines(*reader_only),
              std::vector<std::string>{"test-services: Varnel: cannot open a publisher on 'Command': Command "
                                       "topic not found in allow rule"})
        << reader_only->output();
    auto services = run("test-services", {"--name", "sec_services", "--count", "3", "--rate", "10"}, ours());
    EXPECT_EQ(services->wait_exit(60s), 0) << services->output();
    ASSERT_TRUE(testsupport::wait_until([&] { return node->count_lines(kReport) >= 3; }, 30s))
        << node->output();
    EXPECT_EQ(node->count_lines("DE AD BE EF"), 0u) << node->output();
}

// Lines of `p` that contain every one of `parts`.
size_t count_lines_with(const Process& p, const std::vector<std::string>& parts) {
    size_t n = 0;
    for (const auto& line : p.lines()) {
        n += std::all_of(parts.begin(), parts.end(),
                         [&](const std::string& part) { return line.find(part) != std::string::npos; });
    }
    return n;
}

// Participants that claim a name and cannot prove it, and why each is refused.
struct Impostor {
    std::string name;     // the name it claims on the bus
    std::string shown;    // that name as the node's line shows it (escaped)
    const char* program;  // test-services, or sec-raw-peer (a plain Fast DDS participant)
    bool theirs;          // with an identity from the other keystore; else with no credentials
    const char* why;      // in the node's refused line
};

// Discovery reports every participant before DDS Security has authenticated it. The secured
// node and a secured bus-monitor --peers (its PeerEvents) announce only the legitimate
// services, after their authentication; each impostor gets one refused line at the node,
// and no event at all, while it keeps announcing itself and retrying its handshake.
TEST_F(SecuredBus, ImpostorsAreRefusedAndNeverJoin) {
    const char* kNoSecurity = "it does not authenticate (no DDS Security)";
    const std::vector<Impostor> impostors = {
        {"AD_Hardware_Service", "AD_Hardware_Service", "test-services", true,
         "its certificate is from another identity CA ('/O=Varnel/CN=Varnel identity CA "},
        {"bus-send", "bus-send", "test-services", false, kNoSecurity},
        {"bus-send\x1b[2J\r", "bus-send\\x1B[2J\\r", "test-services", false, kNoSecurity},
        {"sec-raw-peer", "sec-raw-peer", "sec-raw-peer", false, kNoSecurity},
    };
    auto node = start_node(ours());
    auto watcher = run("bus-monitor", {"--peers", "-q", "--name", "listener"}, ours());
    ASSERT_TRUE(watcher->wait_for_text("+ 'AD_Hardware_Service' joined", 30s)) << watcher->output();
    std::vector<std::unique_ptr<Process>> running;
    for (const Impostor& i : impostors) {
        running.push_back(std::string(i.program) == "sec-raw-peer"
                              ? run("sec-raw-peer", {"60", "raw_intruder", "C0FFEE11"})
                              : run("test-services",
                                    {"--name", i.name, "--bytes", "DE AD BE EF", "--rate", "5", "--duration",
                                     "60", "--wait", "0"},
                                    i.theirs ? theirs() : Env{}));
    }
    // The node's refused lines are the subject: one each, escaped, saying why (the count alone is
    // ParticipantStatus::refused_participants, which the node does not show).
    for (const Impostor& i : impostors) {
        const std::string refused = "Varnel: refused peer '" + i.shown + "' (GUID prefix ";
        EXPECT_TRUE(node->wait_for_text(refused, 30s)) << i.shown << "\n" << node->output();
    }
    // A legitimate peer, announced once authenticated; the impostors have been on the bus
    // all along. It stays until the watcher has shown it: on a loaded host the watcher's
    // handshake with it can end after a few rounds, and one that left first is never shown.
    auto services = run("test-services", {"--name", "sec_services", "--rate", "10"}, ours());
    EXPECT_TRUE(watcher->wait_for_text("+ 'sec_services' joined", 30s)) << watcher->output();
    ASSERT_TRUE(testsupport::wait_until([&] { return node->count_lines(kReport) >= 3; }, 30s))
        << node->output();
    services->signal(SIGTERM);
    EXPECT_EQ(services->wait_exit(60s), 128 + SIGTERM) << services->output();  // told to stop, and did

    // The watcher's events: the node and the services joined, once each, and nobody else
    // joined or left.
    EXPECT_EQ(count_lines_with(*watcher, {"'AD_Hardware_Service'", " joined ("}), 1u) << watcher->output();
    EXPECT_EQ(count_lines_with(*watcher, {"'sec_services'", " joined ("}), 1u) << watcher->output();
    for (const auto& line : watcher->lines()) {
        if (line.find(" joined (") != std::string::npos || line.find(" left") != std::string::npos) {
            EXPECT_TRUE(line.find("'AD_Hardware_Service'") != std::string::npos ||
                        line.find("'sec_services'") != std::string::npos)
                << line;
        }
    }
    for (const Impostor& i : impostors) {
        SCOPED_TRACE(i.shown);
        const std::string refused = "Varnel: refused peer '" + i.shown + "' (GUID prefix ";
        // One refused line each, that says why.
        ASSERT_EQ(node->count_lines(refused), 1u) << node->output();
        EXPECT_EQ(count_lines_with(*node, {refused, i.why}), 1u) << node->output();
    }
    EXPECT_EQ(node->count_lines("DE AD BE EF"), 0u) << node->output();
    for (auto& p : running) {
        EXPECT_TRUE(p->running());  // refused, and still there
        p->stop();
    }
}

// The services' payloads (16 bytes each, service k: k0 k1 … kF) looked for on the wire and
// in shared memory. On an open bus they are there, which shows that the search finds them.
struct Exposure {
    const char* name;
    bool secured;
    bool udp;  // UDP only and a capture on the loopback; else shared memory and /dev/shm
};

void PrintTo(const Exposure& e, std::ostream* os) {
    *os << e.name;
}

class PayloadInTheClear : public SecuredBus, public ::testing::WithParamInterface<Exposure> {};

std::vector<std::string> service_patterns() {
    std::vector<std::string> out;
    for (int k = 1; k <= 10; ++k) {
        std::string hex;
        char pair[3];
        for (int i = 0; i < 16; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", ((k << 4) | i) & 0xff);
            hex += pair;
        }
        out.push_back(hex);
    }
    return out;
}

TEST_P(PayloadInTheClear, IsFoundOnlyOnAnOpenBus) {
    const Exposure& e = GetParam();
    Env env = e.secured ? ours() : Env{};
    if (e.udp) {
        env["FASTRTPS_DEFAULT_PROFILES_FILE"] = dir_ + "/udp-only.xml";
    }
    std::vector<std::string> sniff_args = {e.udp ? "udp" : "shm"};
    if (e.udp) {
        sniff_args.push_back("8");
    }
    const auto patterns = service_patterns();
    sniff_args.insert(sniff_args.end(), patterns.begin(), patterns.end());

    std::unique_ptr<Process> capture;
    if (e.udp) {
        capture = run("sec-sniff", sniff_args);
        ASSERT_TRUE(capture->wait_for_text("capturing", 10s)) << capture->output();
    }
    auto node = start_node(env);
    auto services = run("test-services", {"--name", "sec_services", "--size", "16", "--rate", "20"}, env);
    ASSERT_TRUE(testsupport::wait_until([&] { return node->count_lines(kReport) >= 20; }, 60s))
        << node->output();
    if (!e.udp) {
        capture = run("sec-sniff", sniff_args);
    }
    EXPECT_EQ(capture->wait_exit(60s), 0) << capture->output();
    capture->wait_for_output_end(5s);
    // The reports show the patterns, so they did cross between the processes.
    EXPECT_GE(node->count_lines("Test3数据 [16字节]: 30 31 32 33"), 1u) << node->output();
    EXPECT_TRUE(capture->wait_for_text("seen ", 1s)) << capture->output();
    const size_t found = capture->count_lines("found ");
    std::string seen;
    for (const auto& l : capture->lines()) {
        seen = l.rfind("seen ", 0) == 0 ? l : seen;
    }
    std::printf("[figure] %s: %s; %zu of 10 service payloads found\n", e.name, seen.c_str(), found);
    if (e.secured) {
        EXPECT_EQ(found, 0u) << capture->output();
    } else {
        EXPECT_GT(found, 0u) << capture->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, PayloadInTheClear,
                         ::testing::Values(Exposure{"open_udp", false, true},
                                           Exposure{"secured_udp", true, true},
                                           Exposure{"open_shm", false, false},
                                           Exposure{"secured_shm", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
