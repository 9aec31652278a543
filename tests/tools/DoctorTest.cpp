// bus-doctor against small buses of their own, each with one fault: the node (test-main) and
// the ten test services on a host of their own (network and mount namespaces: domain 0 and
// /dev/shm are the test's alone), plus the one peer that is wrong. bus-doctor must name the
// fault with its fix, and exit with the status that the fault calls for.
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "IsolatedHost.h"
#include "RequireIsolation.h"
#include "ToolsTestSupport.h"

namespace {

using namespace tools_test;
using nlohmann::json;
using testsupport::IsolatedHost;
using testsupport::Process;
using Env = std::map<std::string, std::string>;

// One bus on a host of its own.
class DoctorHost {
public:
    bool available() const { return host_.available(); }
    const std::string& failure() const { return host_.failure(); }
    bool refused() const { return host_.refused(); }

    Process& run(const std::string& name, std::vector<std::string> args, const Env& env = {}) {
        Env with = env;
        for (const auto& [k, v] : env_) {
            with.emplace(k, v);
        }
        with.emplace("VARNEL_SCOPE", "host");
        processes_.push_back(host_.spawn(program(name), std::move(args), with));
        return *processes_.back();
    }

    // test-main, up once it sends.
    Process& node() {
        Process& n = run("test-main", {});
        EXPECT_TRUE(n.wait_for_text("第 1 次发送测试数据...", kBusTimeout)) << n.output();
        return n;
    }

    // test-services playing `services` at 20 commands a second each, until the end of the test.
    Process& services(const std::string& services, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"-q", "-s", services, "--rate", "20", "--wait", "60"};
        args.insert(args.end(), more.begin(), more.end());
        return run("test-services", args);
    }

    // Waits until `count` messages from `source` were on `topic`, seen by a bus-monitor of the host.
    void wait_for_messages(const std::string& source, int count = 3, const std::string& topic = "Command") {
        Process& m =
            run("bus-monitor", {"-q", "--name", "doctor_test_watch", "-T", topic, "--filter", "source = %0",
                                "--param", "'" + source + "'", "--count", std::to_string(count)});
        ASSERT_EQ(finish(m), 0) << m.output();
    }

    // Runs bus-doctor to its end; its JSON report, and its status in `status`.
    json doctor(int& status, std::vector<std::string> more = {}, const std::string& seconds = "4") {
        std::vector<std::string> args{"--json", "-q", "--seconds", seconds};
        args.insert(args.end(), more.begin(), more.end());
        Process& d = run("bus-doctor", args);
        status = finish(d);
        for (const auto& line : d.lines()) {
            if (!line.empty() && line.front() == '{') {
                return json::parse(line);
            }
        }
        ADD_FAILURE() << "no JSON report:\n" << d.output();
        return json::object();
    }

    void set_env(const std::string& key, const std::string& value) { env_[key] = value; }
    int shell(const std::vector<std::string>& command, std::string* output) const {
        return host_.run(command, output);
    }

private:
    IsolatedHost host_;
    Env env_;
    std::vector<std::unique_ptr<Process>> processes_;
};

std::string describe(const json& report) {
    std::string out;
    for (const auto& c : report.value("checks", json::array())) {
        out += c.value("status", "") + "  " + c.value("group", "") + "  " + c.value("subject", "") + ": " +
               c.value("detail", "") + (c.value("fix", "").empty() ? "" : "  fix: " + c.value("fix", "")) +
               "\n";
    }
    return out;
}

// The checks of `group` about `subject`.
std::vector<json> checks_of(const json& report, const std::string& group, const std::string& subject) {
    std::vector<json> out;
    for (const auto& c : report.value("checks", json::array())) {
        if (c.value("group", "") == group && c.value("subject", "") == subject) {
            out.push_back(c);
        }
    }
    return out;
}

struct FaultCase {
    const char* what;
    std::function<void(DoctorHost&)> build;  // the node is already up
    std::string group, subject, status, problem;
    std::string fix_says;  // a part of the fix
    int exit_status;
};
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.what;
}

class DoctorFinds : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DoctorFinds, TheFaultWithItsFixAndTheExitStatus) {
    const auto& c = GetParam();
    DoctorHost host;
    REQUIRE_ISOLATED_HOST(host);
    host.node();
    c.build(host);
    int status = -1;
    const json report = host.doctor(status);
    const auto found = checks_of(report, c.group, c.subject);
    ASSERT_EQ(found.size(), 1u) << describe(report);
    EXPECT_EQ(found[0].value("status", ""), c.status) << describe(report);
    EXPECT_EQ(found[0].value("problem", ""), c.problem) << describe(report);
    EXPECT_NE(found[0].value("fix", "").find(c.fix_says), std::string::npos) << describe(report);
    EXPECT_EQ(status, c.exit_status) << describe(report);
    EXPECT_EQ(report.value("status", -1), c.exit_status);
    // The fault is the only thing wrong with the bus: nothing else is worse than this check.
    for (const auto& other : report["checks"]) {
        if (other.value("status", "") == "fail" && c.status != "fail") {
            ADD_FAILURE() << "another failure:\n" << describe(report);
            break;
        }
    }
}

// The services 1–9 as they should be; test10_Service is the one that is wrong.
void nine_services(DoctorHost& h) {
    h.services("1-9");
    h.wait_for_messages("test9_Service");
}

std::string keystore_dir() {
    char pattern[] = "/tmp/varnel-doctor-XXXXXX";
    if (!mkdtemp(pattern)) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

void keystore(const std::vector<std::string>& args) {
    Process p(program("varnel-keystore"), args);
    ASSERT_EQ(finish(p), 0) << p.output();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorFinds,
    ::testing::Values(
        FaultCase{"destination differing in case",
                  [](DoctorHost& h) {
                      nine_services(h);
                      h.services("10", {"--name", "svc10", "--dest", "test_service"});
                      h.wait_for_messages("test10_Service");
                  },
                  "contract", "test10_Service", "fail", "destination-case", "send to 'test_Service'", 2},
        FaultCase{"topic with a trailing space",
                  [](DoctorHost& h) {
                      nine_services(h);
                      h.run("test-peer", {"publish", "--domain", "0", "--topic", "Command ", "--name",
                                          "test10_Service", "--count", "1000000", "--rate", "20"});
                  },
                  "contract", "test10_Service", "fail", "topic-space", "publish on 'Command'", 2},
        FaultCase{"Cyclone DDS writer of XCDR2 only",
                  [](DoctorHost& h) {
                      nine_services(h);
                      Process& cyclone = h.run("cyclone_peer", {"xcdr2", "0", "Command", "120"},
                                               testsupport::cyclone_host_only());
                      ASSERT_TRUE(cyclone.wait_for_text("ready", kBusTimeout)) << cyclone.output();
                  },
                  "bus", "writer on Command", "fail", "representation", "XCDR1", 2},
        FaultCase{"best-effort writer",
                  [](DoctorHost& h) {
                      nine_services(h);
                      Process& raw = h.run("doctor-peer", {"120", "test10_Service", "best-effort"});
                      ASSERT_TRUE(raw.wait_for_text("joined", kBusTimeout)) << raw.output();
                  },
                  "contract", "test10_Service", "fail", "reliability", "RELIABLE", 2},
        FaultCase{"another type name",
                  [](DoctorHost& h) {
                      nine_services(h);
                      Process& raw = h.run("doctor-peer", {"120", "test10_Service", "type:test::Message"});
                      ASSERT_TRUE(raw.wait_for_text("joined", kBusTimeout)) << raw.output();
                  },
                  "contract", "test10_Service", "fail", "type", "varnel::Message", 2},
        FaultCase{"two AD_Hardware_Service",
                  [](DoctorHost& h) {
                      h.node();
                      h.services("1-10");
                      h.wait_for_messages("test10_Service");
                  },
                  "node", "AD_Hardware_Service", "fail", "node-duplicate", "stop all but one", 2},
        FaultCase{
            "samples that do not decode",
            [](DoctorHost& h) {
                h.services("1-10");
                h.wait_for_messages("test10_Service");
                // Sends once the node's and bus-doctor's readers have matched it.
                h.run("test-peer", {"garbage", "--domain", "0", "--topic", "Command", "--readers", "2"});
            },
            "bus", "undecodable samples", "warning", "undecodable", "another type", 1},
        FaultCase{"shared memory of a SIGKILLed participant",
                  [](DoctorHost& h) {
                      h.services("1-10");
                      Process& doomed = h.run(
                          "test-peer", {"publish", "--domain", "0", "--topic", "Command", "--name", "doomed",
                                        "--dest", "nobody", "--count", "1000000", "--rate", "20"});
                      h.wait_for_messages("doomed", 1);
                      doomed.signal_group(SIGKILL);
                      EXPECT_EQ(doomed.wait_exit(kBusTimeout), 128 + SIGKILL);
                      h.wait_for_messages("test10_Service");
                  },
                  "host", "shared memory", "warning", "shm-stale", "fastdds shm clean", 1}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST(Doctor, AHealthyBusIsOkInEveryCheckAndExitsZero) {
    DoctorHost host;
    REQUIRE_ISOLATED_HOST(host);
    host.node();
    host.services("1-10");
    host.wait_for_messages("test10_Service");
    int status = -1;
    const json report = host.doctor(status);
    EXPECT_EQ(status, 0) << describe(report);
    EXPECT_EQ(report.value("status", -1), 0);
    size_t contract = 0;
    for (const auto& c : report["checks"]) {
        const std::string s = c.value("status", "");
        EXPECT_TRUE(s == "ok" || s == "not checked") << describe(report);
        EXPECT_TRUE(s == "ok" || c.value("problem", "") == "") << describe(report);
        if (c.value("group", "") == "contract") {
            ++contract;
            EXPECT_EQ(c.value("participant", ""), "test_Services") << describe(report);
            EXPECT_NE(c.value("host", "").find("(test-services)"), std::string::npos) << describe(report);
        }
    }
    EXPECT_EQ(contract, 10u) << describe(report);
    EXPECT_EQ(checks_of(report, "node", "AD_Hardware_Service").at(0).value("status", ""), "ok");
    EXPECT_EQ(checks_of(report, "host", "multicast").at(0).value("detail", "").rfind("not used", 0), 0u);
}

// On a secured bus, the node's identity runs out in 10 days: a warning, with the command that renews it.
TEST(Doctor, AnIdentityThatExpiresSoonIsAWarning) {
    DoctorHost host;
    REQUIRE_ISOLATED_HOST(host);
    const std::string dir = keystore_dir();
    keystore({"create", dir});
    keystore({"add", dir, "AD_Hardware_Service", "--days", "10"});
    for (const char* name : {"test_Services", "bus-doctor", "doctor_test_watch"}) {
        keystore({"add", dir, name});
    }
    host.set_env("VARNEL_SECURITY", dir);
    host.node();
    host.services("1-10");
    host.wait_for_messages("test10_Service");
    int status = -1;
    const json report = host.doctor(status, {"--keystore", dir});
    std::filesystem::remove_all(dir);
    const auto found = checks_of(report, "security", "identity AD_Hardware_Service");
    ASSERT_EQ(found.size(), 1u) << describe(report);
    EXPECT_EQ(found[0].value("status", ""), "warning") << describe(report);
    EXPECT_EQ(found[0].value("problem", ""), "identity-expiring") << describe(report);
    EXPECT_NE(found[0].value("fix", "").find("varnel-keystore add " + dir + " AD_Hardware_Service --force"),
              std::string::npos)
        << describe(report);
    EXPECT_EQ(status, 1) << describe(report);
    EXPECT_EQ(checks_of(report, "security", "governance").at(0).value("status", ""), "ok")
        << describe(report);
}

// In network scope the probe goes out on the host's virtual interfaces (here a veth pair of
// the test's own host) and must come back; the loopback, without multicast, is not probed.
TEST(Doctor, NetworkScopeProbesMulticastOnTheVirtualInterfaces) {
    DoctorHost host;
    REQUIRE_ISOLATED_HOST(host);
    std::string out;
    ASSERT_EQ(host.shell({"sh", "-c",
                          "ip link add dva type veth peer name dvb && ip addr add 10.231.0.1/24 dev dva && "
                          "ip link set dva up && ip link set dvb up"},
                         &out),
              0)
        << out;
    host.set_env("VARNEL_SCOPE", "network");
    int status = -1;
    const json report = host.doctor(status, {}, "0.5");
    EXPECT_EQ(report.value("scope", ""), "network") << describe(report);
    const auto probe = checks_of(report, "host", "multicast on dva");
    ASSERT_EQ(probe.size(), 1u) << describe(report);
    EXPECT_EQ(probe[0].value("status", ""), "ok") << describe(report);
    EXPECT_NE(probe[0].value("detail", "").find("came back"), std::string::npos) << describe(report);
    EXPECT_TRUE(checks_of(report, "host", "multicast on lo").empty()) << describe(report);
}

TEST(Doctor, ABadOptionIsOneLineAndNotZero) {
    Process p(program("bus-doctor"), {"--seconds", "nan"});
    EXPECT_NE(finish(p), 0);
    ASSERT_EQ(p.lines().size(), 1u) << p.output();
    EXPECT_EQ(p.lines()[0], "bus-doctor: --seconds: 'nan' is not a finite number (see --help)") << p.output();
}

// A run that cannot check is a failure for CI (2), said in one line.
TEST(Doctor, ARunThatCannotJoinIsOneLineAndStatusTwo) {
    Process p(program("bus-doctor"), {"--seconds", "0.5"}, {{"VARNEL_SCOPE", "nowhere"}});
    EXPECT_EQ(finish(p), 2);
    ASSERT_EQ(p.lines().size(), 1u) << p.output();
    EXPECT_EQ(p.lines()[0].rfind("bus-doctor: Varnel: cannot join the bus as 'bus-doctor': ", 0), 0u)
        << p.output();
}

}  // namespace
