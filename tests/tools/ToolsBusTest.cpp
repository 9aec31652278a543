// test-services and bus-monitor against each other on a DDS domain of this test's own.
#include <csignal>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "Collector.h"
#include "GarbageWriter.h"
#include "ToolsTestSupport.h"
#include "Varnel.h"

namespace {

using namespace tools_test;
using testsupport::Process;

// The tools take the domain as text, while the participants created inside this process take the
// number. Both come from test_domain(), so they meet on the same bus.
std::string domain() {
    return std::to_string(testsupport::test_domain());
}

// Starts bus-monitor with `args` on the test's domain, its log hidden.
std::unique_ptr<Process> monitor(std::vector<std::string> args, bool quiet = true) {
    // Put in front, so the caller's own arguments follow. The process is returned at once and may
    // not be subscribed yet; the sender's side has to wait for it.
    args.insert(args.begin(), {"--domain", domain()});
    if (quiet) {
        args.push_back("-q");
    }
    return std::make_unique<Process>(program("bus-monitor"), args);
}

// Runs test-services with `args` on the test's domain to its end; returns its status,
// and its output with the failure when that is not 0.
int run_services(std::vector<std::string> args) {
    // The long --wait holds back the first send until a subscriber is there, so a monitor started
    // just before misses nothing.
    args.insert(args.begin(), {"--domain", domain(), "-q", "--wait", "60"});
    Process p(program("test-services"), args);
    const int status = finish(p);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Callers assert on the returned status instead.
    EXPECT_EQ(status, 0) << p.output();
    return status;
}

// A participant of the test's own that watches the bus: a tool's readiness, seen from outside
// rather than read from its output.
class BusWatch {
public:
    // The name is unique so that it cannot be taken for a tool under test. Watching begins in the
    // constructor, so a BusWatch made before a tool is started sees that tool's writer appear.
    BusWatch() : bus_(testsupport::test_domain(), 3000, testsupport::unique_name("watch"), nullptr) {
        bus_.watch_peers(peers_.handler());
    }
    // Waits until the participant called `name` has a writer on `topic`.
    bool wait_for_writer(const std::string& name, const std::string& topic) {
        // Required by find() but not used afterwards; whether a match came in time is all the
        // caller needs.
        PeerEvent found;
        return peers_.find(
            PeerEvent::Kind::WriterFound,
            [&](const PeerEvent& e) { return e.participant == name && e.topic == topic; }, found,
            kBusTimeout);
    }

    // Waits until the participant called `name` has a reader on `topic`.
    bool wait_for_reader(const std::string& name, const std::string& topic) {
        PeerEvent found;
        return peers_.find(
            PeerEvent::Kind::ReaderFound,
            [&](const PeerEvent& e) { return e.participant == name && e.topic == topic; }, found,
            kBusTimeout);
    }

private:
    // Declared before bus_ and so destroyed after it: the handler given to the bus writes into
    // this log, which must still exist while the bus shuts down.
    testsupport::PeerLog peers_;
    Varnel bus_;
};

// The time of day with milliseconds and two spaces, as in "12:34:56.789  ". Used alone it picks
// the message lines out of the output; with more text added it describes a whole line.
const std::string kTime = R"(^\d\d:\d\d:\d\d\.\d{3}  )";

struct CutCase {
    std::string limit;
    // A piece of a regular expression and not plain text, so brackets and the plus sign in it must
    // be escaped.
    std::string shown;
};

class MonitorMessages : public ::testing::TestWithParam<CutCase> {};

TEST_P(MonitorMessages, OneLinePerMessageWithThePayloadCutAtTheLimit) {
    // Two services sending three commands each make six, so the monitor ends by itself after the
    // last one.
    auto mon = monitor({"-T", "Command", "--count", "6", "--bytes", GetParam().limit});
    std::string out;
    ASSERT_EQ(run_services({"-s", "3,10", "--count", "3", "--rate", "50", "--bytes", "DE AD BE EF 01"}), 0)
        << out;
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    const auto lines = matching(*mon, std::regex(kTime));
    ASSERT_EQ(lines.size(), 6u) << mon->output();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each round sends once per service in the order of the list, so the even lines come from
        // 3 and the odd ones from 10.
        const std::string source = i % 2 == 0 ? "test3_Service" : "test10_Service";
        // The whole line has to match. That is what makes the limit 0 case meaningful: its empty
        // ending means nothing may follow "5 bytes".
        EXPECT_TRUE(
            std::regex_match(lines[i], std::regex(kTime + "Command  " + source +
                                                  " → test_Service  command  5 bytes" + GetParam().shown)))
            << lines[i];
    }
}

// The payload has five bytes. A limit of 16 or exactly 5 shows it whole with no mark, 2 shows DE
// AD and counts the other 3, and 0 leaves the payload out altogether.
INSTANTIATE_TEST_SUITE_P(Limits, MonitorMessages,
                         ::testing::Values(CutCase{"16", "  DE AD BE EF 01"},
                                           CutCase{"5", "  DE AD BE EF 01"},
                                           CutCase{"2", R"(  DE AD … \(\+3 bytes\))"}, CutCase{"0", ""}));

TEST(TestServices, EveryServiceSendsItsOwnPattern) {
    auto mon = monitor({"-T", "Command", "--count", "10"});
    // Without -s all ten services send, so one command from each gives the ten the monitor waits
    // for.
    ASSERT_EQ(run_services({"--count", "1"}), 0);
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    for (int k = 1; k <= 10; ++k) {
        // Picks the hex digit of the service number: service 3 sends 30 31 32 33 and service 10
        // sends A0 A1 A2 A3.
        const char high = "0123456789A"[k];
        // Starting from a std::string makes each + a concatenation; a char added to a literal
        // would move a pointer instead.
        const std::string pattern = std::string{high} + "0 " + high + "1 " + high + "2 " + high + "3";
        EXPECT_EQ(matching(*mon, std::regex("  test" + std::to_string(k) +
                                            "_Service → test_Service  command  4 bytes  " + pattern + "$"))
                      .size(),
                  1u)
            << "service " << k << ":\n"
            << mon->output();
    }
}

TEST(TestServices, SendsTelemetryFromTheNamedSender) {
    auto mon = monitor({"-T", "Telemetry", "--count", "2"});
    // With "none" for the services the telemetry sender works alone, and --count then limits the
    // telemetry.
    ASSERT_EQ(run_services({"-s", "none", "--telemetry", "probe_sensor", "--telemetry-dest", "elsewhere",
                            "--telemetry-size", "6", "--telemetry-rate", "50", "--count", "2"}),
              0);
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    const auto lines = matching(*mon, std::regex(kTime));
    ASSERT_EQ(lines.size(), 2u) << mon->output();
    // Numbering starts at 1. The first four bytes hold the number, and bytes 4 and 5 hold their
    // own positions.
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(kTime + "Telemetry  probe_sensor → elsewhere  telemetry  6 bytes  00 00 00 01 04 05")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1],
        std::regex(kTime + "Telemetry  probe_sensor → elsewhere  telemetry  6 bytes  00 00 00 02 04 05")))
        << lines[1];
}

class MonitorFilter : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MonitorFilter, ShowsOnlyWhatPasses) {
    std::vector<std::string> args{"-T", "Command", "--count", "3"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    auto mon = monitor(args);
    // Nine commands are sent and three pass the filter. The monitor's --count 3 must therefore
    // count what passes: if the commands of services 3 and 5 counted too, it would end with fewer
    // lines than expected.
    ASSERT_EQ(run_services({"-s", "3-5", "--count", "3", "--rate", "50"}), 0);
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    const auto lines = matching(*mon, std::regex(kTime));
    ASSERT_EQ(lines.size(), 3u) << mon->output();
    for (const auto& l : lines) {
        EXPECT_NE(l.find("  test4_Service → test_Service  command  4 bytes  40 41 42 43"), std::string::npos)
            << l;
    }
}

// The second form has the value outside the expression: %0 takes the first --param, which needs
// its own quotes because it is put in as a string literal.
INSTANTIATE_TEST_SUITE_P(Forms, MonitorFilter,
                         ::testing::Values(std::vector<std::string>{"--filter", "source = 'test4_Service'"},
                                           std::vector<std::string>{"--filter", "source = %0", "--param",
                                                                    "'test4_Service'"}));

TEST(MonitorStats, CountsWhatTestServicesSent) {
    auto mon = monitor({"--stats", "--interval", "0.5"});
    // The count applies to each sender, so this sends 3 x 7 = 21 commands and 7 telemetry
    // messages.
    ASSERT_EQ(run_services({"-s", "2,5,9", "--count", "7", "--rate", "40", "--size", "3", "--telemetry",
                            "stats_sensor", "--telemetry-rate", "40"}),
              0);
    // The per-interval lines reach the totals…
    for (const std::string source : {"test2_Service", "test5_Service", "test9_Service"}) {
        // Waiting for "total 7" makes sure everything has arrived before the monitor is
        // interrupted. The rate depends on timing, so any number is accepted there.
        EXPECT_TRUE(mon->wait_for_line(
            [&](const std::string& l) {
                return std::regex_match(
                    l, std::regex(kTime + "Command    " + source + R"( +\d+\.\d msg/s +.*total 7)"));
            },
            kBusTimeout))
            << source << ":\n"
            << mon->output();
    }
    EXPECT_TRUE(mon->wait_for_line(
        [](const std::string& l) {
            return std::regex_match(
                l, std::regex(kTime + R"(Telemetry  stats_sensor +\d+\.\d msg/s +.*total 7)"));
        },
        kBusTimeout))
        << mon->output();
    // …and the final summary says exactly what was sent, and nothing else.
    mon->signal(SIGINT);
    // The monitor has no --count here and runs until it is interrupted; it still has to print its
    // summary before it ends.
    ASSERT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
    const auto totals = matching(*mon, std::regex("^total  "));
    // Twelve two-digit hex bytes joined by dots, then a bar and the entity's part. The real digits
    // differ from run to run, so just the shape is checked.
    const std::string guid = R"(([0-9a-f]{2}\.){11}[0-9a-f]{2}\|[0-9a-f.]+)";
    // Four lines for the sources and two for the writers.
    ASSERT_EQ(totals.size(), 6u) << mon->output();
    // Compared as exact text, so the order and the column widths count as well. The sizes follow
    // from the payloads: 7 x 3 = 21 bytes for a service, and 56 for seven telemetry messages of 8
    // bytes, the size used when none is given.
    EXPECT_EQ(std::vector<std::string>(totals.begin(), totals.begin() + 4),
              (std::vector<std::string>{
                  "total  Command    test2_Service           7 messages  21 bytes",
                  "total  Command    test5_Service           7 messages  21 bytes",
                  "total  Command    test9_Service           7 messages  21 bytes",
                  "total  Telemetry  stats_sensor            7 messages  56 bytes",
              }))
        << mon->output();
    // One writer per topic, and nothing missing from either.
    EXPECT_TRUE(std::regex_match(
        totals[4], std::regex("total  Command    writer 'test_Services'  21 messages  63 bytes  "
                              "0 missing in 0 gaps  0 out of order  " +
                              guid)))
        << totals[4];
    // All three services share the Command writer, hence 21 messages there, while the Telemetry
    // writer carries the 7 of its one sender.
    EXPECT_TRUE(std::regex_match(totals[5],
                                 std::regex("total  Telemetry  writer 'test_Services'  7 messages  56 bytes  "
                                            "0 missing in 0 gaps  0 out of order  " +
                                            guid)))
        << totals[5];
}

TEST(MonitorPeers, ShowsAPeerJoinWithItsTopicsAndLeave) {
    auto mon = monitor({"--peers"});
    const std::string name = testsupport::unique_name("peer");
    // No count or duration is given, so the peer stays on the bus until it is signalled below.
    Process services(program("test-services"),
                     {"--domain", domain(), "-q", "--wait", "0", "-n", name, "--telemetry", "x", "-s", "1"});
    const std::string who = "'" + name + "'";
    EXPECT_TRUE(mon->wait_for_text("+ " + who + " joined (", kBusTimeout)) << mon->output();
    EXPECT_TRUE(mon->wait_for_text(
        "+ " + who + " writes 'Command' (varnel::Message; reliable, volatile, XCDR1)", kBusTimeout))
        << mon->output();
    EXPECT_TRUE(mon->wait_for_text(
        "+ " + who + " writes 'Telemetry' (varnel::Message; reliable, volatile, XCDR1)", kBusTimeout))
        << mon->output();
    // Besides the "+" events, the monitor lists each peer on one line with its GUID prefix, the
    // topics it writes and the topics it reads; "-" means none.
    EXPECT_TRUE(mon->wait_for_line(
        [&](const std::string& l) {
            return std::regex_match(
                l, std::regex("  " + who +
                              R"( ([0-9a-f]{2}\.){11}[0-9a-f]{2} +writes Command, Telemetry  reads -)"));
        },
        kBusTimeout))
        << mon->output();

    // An ordinary end, after which the monitor must report both the participant and its writer as
    // gone.
    services.signal(SIGINT);
    EXPECT_EQ(finish(services), 128 + SIGINT) << services.output();
    EXPECT_TRUE(mon->wait_for_text("- " + who + " left", kBusTimeout)) << mon->output();
    EXPECT_TRUE(mon->wait_for_text("- " + who + " stopped writing 'Command'", kBusTimeout)) << mon->output();
    mon->signal(SIGINT);
    EXPECT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
}

TEST(MonitorPeers, TwoParticipantsOfOneNameStayApart) {
    auto mon = monitor({"--peers"});
    const std::string name = testsupport::unique_name("twin");
    std::vector<std::unique_ptr<Process>> twins;
    for (int i = 0; i < 2; ++i) {
        twins.push_back(std::make_unique<Process>(
            program("test-services"), std::vector<std::string>{"--domain", domain(), "-q", "--wait", "0",
                                                               "-n", name, "-s", "1", "--rate", "1"}));
    }
    // Both are listed, each under its own GUID prefix, and the second one's lines carry it.
    const std::regex twin("  '" + name + R"(' (([0-9a-f]{2}\.){11}[0-9a-f]{2}) +writes Command  reads -)");
    EXPECT_TRUE(testsupport::wait_until([&] { return matching(*mon, twin).size() >= 2; }, kBusTimeout))
        << mon->output();
    // A set, because the list may be printed more than once and a repeated line must not pass for
    // a second participant.
    std::set<std::string> prefixes;
    for (const auto& l : matching(*mon, twin)) {
        std::smatch m;
        std::regex_match(l, m, twin);
        // Group 1 is the outer pair of brackets, the whole prefix; the group inside it repeats for
        // each byte.
        prefixes.insert(m[1]);
    }
    EXPECT_GE(prefixes.size(), 2u) << mon->output();
    // A name that is already taken is followed by the GUID prefix before "joined", whereas a name
    // on its own is followed directly by "joined", as in the test above.
    EXPECT_FALSE(
        matching(*mon, std::regex("\\+ '" + name + R"(' \(([0-9a-f]{2}\.){11}[0-9a-f]{2}\) joined)")).empty())
        << mon->output();
    mon->signal(SIGINT);
    EXPECT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
}

// Without the wait, three commands at 50/s would be gone before the monitor is up.
TEST(TestServices, WaitsForASubscriberBeforeTheFirstSend) {
    const std::string name = testsupport::unique_name("services");
    BusWatch watch;
    Process services(program("test-services"), {"--domain", domain(), "-q", "--wait", "60", "-n", name, "-s",
                                                "6", "--count", "3", "--rate", "50"});
    // Seeing the writer first proves that the sender is up and waiting before the monitor is even
    // started. Started the other way round, the test would pass without any wait.
    ASSERT_TRUE(watch.wait_for_writer(name, "Command")) << services.output();
    auto mon = monitor({"-T", "Command", "--count", "3"});
    EXPECT_EQ(finish(services), 0) << services.output();
    EXPECT_NE(services.output().find("subscribers found: 'bus-monitor' (Command)"), std::string::npos)
        << services.output();
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    // All three commands arrived, the first included.
    EXPECT_EQ(
        matching(*mon, std::regex("  test6_Service → test_Service  command  4 bytes  60 61 62 63$")).size(),
        3u)
        << mon->output();
}

TEST(TestServices, SaysSoWhenNobodySubscribesAndSendsAnyway) {
    // No monitor is started, so the wait has to run out. That is a notice and not an error: the
    // status stays 0.
    Process services(program("test-services"), {"--domain", domain(), "-q", "--wait", "0.2", "-s", "1",
                                                "--count", "2", "--rate", "50"});
    EXPECT_EQ(finish(services), 0) << services.output();
    EXPECT_NE(services.output().find("no subscriber on 'Command' after 0.2 s; sending anyway"),
              std::string::npos)
        << services.output();
    // The total is followed by the share of each service, and a single one is written "1 service".
    EXPECT_NE(services.output().find("sent 2 commands (2 from each of 1 service)"), std::string::npos)
        << services.output();
}

// --listen reads both topics for what is addressed to --dest: another's commands and
// telemetry to it count, its own telemetry to elsewhere (delivered to it too) does not.
TEST(TestServices, ListensForWhatIsAddressedToItsDestination) {
    Process listener(
        program("test-services"),
        {"--domain", domain(), "-q", "--wait", "0", "--name", "listener_a", "--listen", "--dest", "probe",
         "-s", "none", "--telemetry", "a_tlm", "--telemetry-dest", "elsewhere", "--telemetry-rate", "20"});
    ASSERT_TRUE(listener.wait_for_text("[test-services] telemetry a_tlm → elsewhere", kBusTimeout))
        << listener.output();
    ASSERT_EQ(run_services({"-s", "3", "--dest", "probe", "--count", "4", "--rate", "20", "--telemetry",
                            "b_tlm", "--telemetry-rate", "20", "--wait-for", "listener_a"}),
              0);
    // The sender ends once the listener has acknowledged all of it.
    listener.signal(SIGINT);
    ASSERT_EQ(finish(listener), 128 + SIGINT) << listener.output();
    EXPECT_NE(listener.output().find("; received 4 commands and 4 telemetry messages for probe"),
              std::string::npos)
        << listener.output();
}

struct EndCase {
    std::string tool;
    std::vector<std::string> args;
    int signal;           // 0: ends by itself; else sent once the tool's writer is on the bus
    std::string summary;  // must appear by the end ("" for none)
};

class ToolsEnd : public ::testing::TestWithParam<EndCase> {};

// Status 0 when the run ends by itself; after a signal, the signal's own (128 + it), as a
// shell expects of a program stopped by Ctrl-C or kill.
TEST_P(ToolsEnd, ByCountDurationOrSignalWithTheUsualStatus) {
    const auto& c = GetParam();
    std::vector<std::string> args{"--domain", domain(), "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string name = testsupport::unique_name("tool");
    // A unique name lets the watcher tell this run's writer from any other on the domain.
    args.insert(args.end(), {"-n", name});
    std::unique_ptr<BusWatch> watch;
    if (c.signal != 0) {
        // Made before the tool is started, so that its writer cannot be missed. Runs that end by
        // themselves need no watcher.
        watch = std::make_unique<BusWatch>();
    }
    Process p(program(c.tool), args);
    if (c.signal != 0) {
        // Waits for a writer on Command, so a case with a signal must use a tool that creates one;
        // the cases below do this with test-services alone.
        ASSERT_TRUE(watch->wait_for_writer(name, "Command")) << p.output();
        p.signal(c.signal);
    }
    // SIGINT gives 130 and SIGTERM 143.
    EXPECT_EQ(finish(p), c.signal == 0 ? 0 : 128 + c.signal) << p.output();
    if (!c.summary.empty()) {
        EXPECT_NE(p.output().find(c.summary), std::string::npos) << p.output();
    }
}

// Ten services with two commands each make the 20 of the first case; the telemetry case must still
// report 0 commands. Where the number sent depends on time, just "sent " is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsEnd,
    ::testing::Values(EndCase{"test-services",
                              {"--wait", "0", "--count", "2", "--rate", "50"},
                              0,
                              "sent 20 commands (2 from each of 10 services)"},
                      EndCase{"test-services", {"--wait", "0", "--duration", "0.5"}, 0, "sent "},
                      EndCase{"test-services",
                              {"--wait", "0", "-s", "none", "--telemetry", "t", "--count", "2",
                               "--telemetry-rate", "50"},
                              0,
                              "sent 0 commands and 2 telemetry messages"},
                      EndCase{"test-services", {"--wait", "0"}, SIGINT, "sent "},
                      EndCase{"test-services", {"--wait", "0"}, SIGTERM, "sent "},
                      EndCase{"bus-monitor", {"--duration", "0.5"}, 0, ""},
                      EndCase{"bus-monitor", {"--stats", "--duration", "0.5"}, 0, ""},
                      EndCase{"bus-monitor", {"--peers", "--duration", "0.5"}, 0, "peers on the bus:"}));

// bus-monitor in both of the library's receive paths. The plain one logs each sample it
// drops; the content-filtered one drops them while filtering, without a word.
struct GarbageCase {
    // Added to the monitor's arguments to choose the receive path: none for the plain one, a
    // filter for the other.
    std::vector<std::string> args;
    bool logs_drops;
};

class MonitorGarbage : public ::testing::TestWithParam<GarbageCase> {};

TEST_P(MonitorGarbage, SurvivesSamplesItCannotDecode) {
    std::vector<std::string> args{"-T", "Command", "--count", "2"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // The log stays visible here, because the lines about dropped samples are part of what is
    // checked.
    auto mon = monitor(args, false);
    testsupport::GarbageWriter garbage(testsupport::test_domain(), "Command");
    ASSERT_TRUE(garbage.wait_for_readers(1, kBusTimeout)) << mon->output();  // the monitor's reader
    const auto samples = testsupport::garbage_samples();
    for (const auto& sample : samples) {
        garbage.write(sample);
    }
    // The monitor's reader has taken delivery of all the garbage before anything valid is sent, so
    // the good messages below really come after it.
    ASSERT_TRUE(garbage.wait_for_acknowledgments(kBusTimeout));

    Varnel sender(testsupport::test_domain(), 3000, "garbage_test_sender", [](const std::string&) {});
    sender.create_pub("Command");
    // The new writer has to be matched with the monitor's reader first, or its two messages could
    // be sent before anyone receives them.
    ASSERT_TRUE(sender.wait_for_subscribers("Command", 1, kBusTimeout)) << mon->output();
    const uint8_t payload[] = {0xC0, 0xFF, 0xEE};
    // The monitor ends at two messages, and just these two can be shown. A garbage sample that was
    // counted would end it too early.
    for (int i = 0; i < 2; ++i) {
        sender.publish("Command", "after_garbage", "test_Service", "command", payload, sizeof payload, "",
                       "");
    }

    ASSERT_EQ(finish(*mon), 0) << mon->output();
    // Both good messages must come through with their payload intact, whichever path received
    // them.
    EXPECT_EQ(matching(*mon, std::regex(kTime +
                                        "Command  after_garbage → test_Service  command  3 bytes  C0 FF EE$"))
                  .size(),
              2u)
        << mon->output();
    if (GetParam().logs_drops) {
        // The plain path says what it drops, and that line is the subject (what the monitor's
        // user sees): at least the first sample of a burst.
        EXPECT_GE(mon->count_lines("dropped a sample on 'Command'"), 1u) << mon->output();
    }
}

// The filter lets the good messages through, since they are sent to test_Service, so both paths
// must show the same two lines and differ just in the log.
INSTANTIATE_TEST_SUITE_P(Paths, MonitorGarbage,
                         ::testing::Values(GarbageCase{{}, true},
                                           GarbageCase{{"--filter", "dest = 'test_Service'"}, false}));

struct SendCase {
    const char* name;
    int monitors;                   // bus-monitors on the topic, on the bus before bus-send starts
    std::vector<std::string> args;  // bus-send's, beside the topic and the message
    int status;
    std::vector<std::string> says;  // each in the output ("{T}": the topic)
    bool sends;                     // whether the monitors get the message
};

void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class BusSendOutcome : public ::testing::TestWithParam<SendCase> {};

// What bus-send waits for, what its last line says, and its exit status.
TEST_P(BusSendOutcome, SaysWhoGotItAndEndsWithItsStatus) {
    const auto& c = GetParam();
    const std::string topic = testsupport::unique_name("Send");
    BusWatch watch;
    std::vector<std::unique_ptr<Process>> mons;
    for (int i = 0; i < c.monitors; ++i) {
        const std::string name = testsupport::unique_name("mon" + std::to_string(i));
        mons.push_back(monitor({"-n", name, "-T", topic}));
        ASSERT_TRUE(watch.wait_for_reader(name, topic)) << mons.back()->output();
    }
    std::vector<std::string> args{"--domain",      domain(), "-q", "-T",     topic, "--source",
                                  "outcome_probe", "--dest", "d",  "--size", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process send(program("bus-send"), args);
    EXPECT_EQ(finish(send), c.status) << send.output();
    for (auto says : c.says) {
        const auto at = says.find("{T}");
        if (at != std::string::npos) {
            says.replace(at, 3, topic);
        }
        EXPECT_NE(send.output().find(says), std::string::npos) << "not said: " << says << "\n"
                                                               << send.output();
    }
    for (auto& m : mons) {
        if (c.sends) {
            EXPECT_TRUE(m->wait_for_text("outcome_probe → d  command  2 bytes  00 01", kBusTimeout))
                << m->output();
        }
        m->signal(SIGINT);
        EXPECT_EQ(finish(*m), 128 + SIGINT) << m->output();
        if (!c.sends) {
            EXPECT_EQ(m->count_lines("outcome_probe"), 0u) << m->output();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusSendOutcome,
    ::testing::Values(
        SendCase{"TwoListening", 2, {"--wait", "60"}, 0, {"; acknowledged by 2 of 2 subscribers"}, true},
        SendCase{"TwoAsked",
                 2,
                 {"--wait", "60", "--subscribers", "2"},
                 0,
                 {"; acknowledged by 2 of 2 subscribers"},
                 true},
        SendCase{"NobodyListening",
                 0,
                 {"--wait", "0.5"},
                 2,
                 {"nobody is listening on '{T}' (no subscriber after 0.5 s): nothing sent"},
                 false},
        SendCase{"NobodyAndNoWait",
                 0,
                 {"--wait", "0"},
                 2,
                 {"; acknowledged by 0 of 0 subscribers: nobody is listening"},
                 false},
        SendCase{
            "FewerThanAsked",
            1,
            {"--wait", "2", "--subscribers", "2"},
            3,
            {"still waiting for '{T} (1 of 2 subscribers)' after 2 s; sending to the 1 subscriber matched",
             "; acknowledged by 1 of 1 subscriber"},
            true},
        SendCase{"NamedOneMissing",
                 1,
                 {"--wait", "2", "--wait-for", "ghost"},
                 3,
                 {"still waiting for '{T} (of 'ghost')' after 2 s", "; acknowledged by 1 of 1 subscriber"},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
