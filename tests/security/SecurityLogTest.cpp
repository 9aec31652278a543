// What Fast DDS's security plugins say, on its way to the LogHandlers and into the reason of
// a failing call: no source paths, and a refused local writer or reader told once, by the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fastdds/dds/log/Log.hpp>

#include "events/LogRouter.h"

namespace {

constexpr int kError = eprosima::fastdds::dds::Log::Error;
constexpr int kWarning = eprosima::fastdds::dds::Log::Warning;

struct Said {
    const char* name;
    int kind;
    const char* category;
    const char* message;
    const char* to_sinks;  // the line the LogHandlers get, "" for none
    const char* reason;    // what errors_since() gives the failing call, "" for nothing
};

void PrintTo(const Said& s, std::ostream* os) {
    *os << s.name;
}

class SecurityLog : public ::testing::TestWithParam<Said> {};

TEST_P(SecurityLog, ReachesTheSinksAndTheCallAsOneShortLine) {
    const Said& s = GetParam();
    auto router = varnel::LogRouter::instance();
    std::vector<std::string> got;
    const uint64_t id =
        router->add_sink([&](const std::string& t, const varnel::Flood&) { got.push_back(t); });
    const uint64_t mark = router->mark();
    router->deliver(s.kind, s.category, s.message);
    const std::string reason = router->errors_since(mark);
    router->remove_sink(id);
    EXPECT_EQ(got, std::string(s.to_sinks).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{s.to_sinks});
    EXPECT_EQ(reason, s.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SecurityLog,
    ::testing::Values(
        Said{"LocalRefusal", kError, "SECURITY",
             "Command topic not found in allow rule. (./src/cpp/security/accesscontrol/Permissions.cpp:1133)",
             "", "Command topic not found in allow rule"},
        Said{"LocalRefusalRepeated", kError, "SECURITY",
             "Error checking creation of local writer  (Command topic not found in allow rule. "
             "(./src/cpp/security/accesscontrol/Permissions.cpp:1133))",
             "", ""},
        Said{"WriterNotCreated", kError, "DATA_WRITER", "Problem creating associated Writer", "", ""},
        Said{"ReaderNotCreated", kError, "DATA_READER", "Problem creating associated Reader", "", ""},
        // What it says of a peer still reaches the log, without the path.
        Said{"RemoteRefusal", kError, "SECURITY",
             "Error checking remote participant  01.0f.aa.bb (Not found the identity subject name in "
             "permissions "
             "file. Subject name: CN=x (./src/cpp/security/accesscontrol/Permissions.cpp:693)).",
             "Fast DDS error [SECURITY]: Error checking remote participant  01.0f.aa.bb (Not found the "
             "identity "
             "subject name in permissions file. Subject name: CN=x)",
             "Error checking remote participant  01.0f.aa.bb (Not found the identity subject name in "
             "permissions "
             "file. Subject name: CN=x)"},
        Said{"HandshakeCertificate", kWarning, "SECURITY_AUTHENTICATION",
             "Invalidation error of certificate  (unable to get local issuer certificate)",
             "Fast DDS warning [SECURITY_AUTHENTICATION]: Invalidation error of certificate  (unable to get "
             "local issuer certificate)",
             ""},
        Said{"HandshakeCertificateEcho", kWarning, "SECURITY", "Error verifying certificate", "", ""},
        Said{"OtherCategoriesUnchanged", kError, "RTPS_WRITER", "some error (x.cpp:12)",
             "Fast DDS error [RTPS_WRITER]: some error (x.cpp:12)", "some error (x.cpp:12)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
