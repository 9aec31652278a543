// bus-doctor's judgement without a bus: names near the contract's, the contract's checks
// from a made-up observation, and shared-memory files judged from a made-up /dev/shm and /proc.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Diagnose.h"
#include "HostChecks.h"
#include "Names.h"
#include "Observer.h"

namespace {

using namespace bus_doctor;
namespace fs = std::filesystem;

struct NameCase {
    std::string seen, expected;
    NameDiff diff;
    std::string said;
};

class DoctorNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DoctorNames, TellHowTheyDiffer) {
    const auto& c = GetParam();
    EXPECT_EQ(compare_names(c.seen, c.expected), c.diff);
    EXPECT_EQ(describe(c.diff, c.seen, c.expected), c.said);
}

INSTANTIATE_TEST_SUITE_P(Cases, DoctorNames,
                         ::testing::Values(NameCase{"test_Service", "test_Service", NameDiff::Same, ""},
                                           NameCase{"test_service", "test_Service", NameDiff::Case,
                                                    "differs only in case"},
                                           NameCase{"Command ", "Command", NameDiff::Spaces,
                                                    "differs only in white space at the end"},
                                           NameCase{"\tCommand", "Command", NameDiff::Spaces,
                                                    "differs only in white space at the start"},
                                           NameCase{" command ", "Command", NameDiff::CaseAndSpaces,
                                                    "differs only in case and white space at both ends"},
                                           NameCase{"Telemetry", "Command", NameDiff::Other, ""}));

Flow flow(const std::string& topic, const std::string& source, const std::string& dest) {
    Flow f;
    f.topic = topic;
    f.source = source;
    f.dest = dest;
    f.writer_guid = "01.0f.00.00.01.00.00.00.00.00.00.00|0.0.1.3";
    f.writer_prefix = "01.0f.00.00.01.00.00.00.00.00.00.00";
    f.writer_participant = "services";
    f.count = 5;
    return f;
}

struct ContractCase {
    const char* what;
    std::vector<Flow> flows;
    std::vector<Endpoint> endpoints;
    std::string problem;
    std::string detail_says;
};
void PrintTo(const ContractCase& c, std::ostream* os) {
    *os << c.what;
}

class DoctorContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(DoctorContract, NamesWhatIsWrongWithTheService) {
    const auto& c = GetParam();
    Contract k;
    k.services = {"test3_Service"};
    Observation o;
    o.seconds = 3;
    o.flows = c.flows;
    o.participants["01.0f.00.00.01.00.00.00.00.00.00.00"] = {"01.0f.00.00.01.00.00.00.00.00.00.00",
                                                             "services"};
    o.participants["01.0f.00.00.02.00.00.00.00.00.00.00"] = {"01.0f.00.00.02.00.00.00.00.00.00.00",
                                                             "test3_Service"};
    for (const auto& e : c.endpoints) {
        o.endpoints[e.guid] = e;
    }
    Context ctx;
    ctx.other_domains = {7};
    const auto checks = contract_checks(k, o, ctx);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].problem, c.problem) << checks[0].detail;
    EXPECT_EQ(checks[0].status, c.problem == "ok" ? Status::Ok : Status::Fail);
    EXPECT_NE(checks[0].detail.find(c.detail_says), std::string::npos) << checks[0].detail;
    EXPECT_EQ(checks[0].fix.empty(), c.problem == "ok") << checks[0].fix;
}

Endpoint best_effort_writer() {
    Endpoint e;
    e.writer = true;
    e.guid = "01.0f.00.00.02.00.00.00.00.00.00.00|0.0.1.3";
    e.prefix = "01.0f.00.00.02.00.00.00.00.00.00.00";
    e.topic = "Command";
    e.type_name = "varnel::Message";
    e.reliability = "best effort";
    e.representation = "XCDR1";
    e.mismatch = "best effort, and this bus's readers are reliable";
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoctorContract,
    ::testing::Values(
        ContractCase{"right", {flow("Command", "test3_Service", "test_Service")}, {}, "ok", "5 messages"},
        ContractCase{"another destination",
                     {flow("Command", "test3_Service", "other_Service")},
                     {},
                     "destination",
                     "to 'other_Service', not 'test_Service'"},
        ContractCase{"destination in other case",
                     {flow("Command", "test3_Service", "Test_Service")},
                     {},
                     "destination-case",
                     "(differs only in case)"},
        ContractCase{"topic with a space",
                     {flow("Command ", "test3_Service", "test_Service")},
                     {},
                     "topic-space",
                     "sends on 'Command ', not on 'Command'"},
        ContractCase{"source in other case",
                     {flow("Command", "Test3_Service", "test_Service")},
                     {},
                     "source-name",
                     "'Test3_Service' (differs only in case)"},
        ContractCase{"best effort, named like the service",
                     {},
                     {best_effort_writer()},
                     "reliability",
                     "participant 'test3_Service'"},
        ContractCase{"nothing at all", {}, {}, "not-seen", "participants in domain 7"}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (auto& ch : n) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST(DoctorStatus, IsTheWorstOfTheChecks) {
    std::vector<Check> checks(3);
    EXPECT_EQ(exit_status(checks), 0);
    checks[1].status = Status::NotChecked;
    EXPECT_EQ(exit_status(checks), 0);
    checks[0].status = Status::Warning;
    EXPECT_EQ(exit_status(checks), 1);
    checks[2].status = Status::Fail;
    EXPECT_EQ(exit_status(checks), 2);
}

// A port whose lock is free was left by a participant that died; with its lock held (in
// /proc/locks) it is alive; a port without lock file was closed in order.
TEST(DoctorSharedMemory, AFreeLockMeansTheOwnerDied) {
    char pattern[] = "/tmp/varnel-doctor-shm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    fs::create_directories(root / "shm");
    fs::create_directories(root / "proc");
    for (const char* f : {"fastrtps_port7411", "fastrtps_port7411_el", "sem.fastrtps_port7411_mutex",
                          "fastrtps_port7413", "unrelated"}) {
        std::ofstream(root / "shm" / f) << "x";
    }
    HostPlaces places{(root / "shm").string(), (root / "proc").string()};
    {
        const Processes procs(places);
        const Check c = stale_shared_memory(procs, places);
        EXPECT_EQ(c.status, Status::Warning) << c.detail;
        EXPECT_EQ(c.problem, "shm-stale");
        EXPECT_NE(
            c.detail.find("fastrtps_port7411 + fastrtps_port7411_el + sem.fastrtps_port7411_mutex (domain 0, "
                          "participant index 0)"),
            std::string::npos)
            << c.detail;
        EXPECT_EQ(c.detail.find("fastrtps_port7413 "), std::string::npos) << c.detail;
        EXPECT_NE(c.detail.find("1 closed in order"), std::string::npos) << c.detail;
        EXPECT_NE(c.fix.find("fastdds shm clean"), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "shm" / "fastrtps_port7411_el").c_str(), &st), 0);
    char lock[128];
    std::snprintf(lock, sizeof lock, "1: FLOCK  ADVISORY  WRITE 4242 %02x:%02x:%llu 0 EOF\n",
                  major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    std::ofstream(root / "proc" / "locks") << lock;
    {
        const Processes procs(places);
        const Check c = stale_shared_memory(procs, places);
        EXPECT_EQ(c.status, Status::Ok) << c.detail;
        EXPECT_NE(c.detail.find("1 live"), std::string::npos) << c.detail;
    }
    fs::remove_all(root);
}

}  // namespace
