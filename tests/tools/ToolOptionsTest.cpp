// Every tool's command line: --help, and a clear message with a non-zero status for
// a bad option or value. None of these cases gets as far as the bus.
#include <gtest/gtest.h>

#include "ToolsTestSupport.h"

namespace {

using namespace tools_test;

struct OptionCase {
    OptionCase(std::string t, std::vector<std::string> a, bool o, std::string m, std::string not_there = "")
        : tool(std::move(t)),
          args(std::move(a)),
          ok(o),
          message(std::move(m)),
          absent(std::move(not_there)) {}
    std::string tool;
    std::vector<std::string> args;
    bool ok;
    std::string message;  // must appear in the output
    std::string absent;   // must not appear ("" : no such check)
};

// GoogleTest prints a failing parameter with this operator, so the report shows the command line.
// It must stay in the namespace of OptionCase to be found. The quotes keep an empty argument
// visible.
std::ostream& operator<<(std::ostream& os, const OptionCase& c) {
    os << c.tool;
    for (const auto& a : c.args) {
        os << " '" << a << "'";
    }
    return os;
}

class ToolOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ToolOptions, HelpOrAClearRefusal) {
    const auto& c = GetParam();
    const std::string path = c.tool == "demo" ? std::string(VARNEL_DEMO_SCRIPT)
                             : c.tool.rfind("scripts/", 0) == 0
                                 ? std::string(VARNEL_SOURCE_DIR) + "/" + c.tool
                                 : program(c.tool);
    testsupport::Process p(path, c.args);
    const int status = finish(p);
    ASSERT_NE(status, -1) << "did not end: " << p.output();
    if (c.ok) {
        EXPECT_EQ(status, 0) << p.output();
        EXPECT_EQ(p.output().find("set -euo"), std::string::npos) << "help with a line of the script:\n"
                                                                  << p.output();
    } else {
        EXPECT_NE(status, 0) << p.output();
        EXPECT_GT(status, 0) << "ended by a signal: " << p.output();
        EXPECT_EQ(p.lines().size(), 1u) << "a refusal is one line:\n" << p.output();
    }
    EXPECT_NE(p.output().find(c.message), std::string::npos) << "no '" << c.message << "' in:\n"
                                                             << p.output();
    if (!c.absent.empty()) {
        EXPECT_EQ(p.output().find(c.absent), std::string::npos) << "'" << c.absent << "' in:\n" << p.output();
    }
}

const std::string ts = "test-services";
const std::string bm = "bus-monitor";
const std::string bs = "bus-send";
const std::string br = "bus-replay";
const std::string demo = "demo";
const std::string ks = "varnel-keystore";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOptions,
    ::testing::Values(
        OptionCase{ts, {"--help"}, true, "Usage: test-services"},
        OptionCase{ts, {"-h"}, true, "--telemetry-rate"}, OptionCase{ts, {"--bogus"}, false, "--bogus"},
        OptionCase{ts, {"--domain", "233"}, false, "--domain: '233' is not in the range 0 to 232"},
        OptionCase{ts, {"--domain", "x"}, false, "--domain"},
        OptionCase{ts, {"--services", "0"}, false, "there is no service 0"},
        OptionCase{ts, {"--services", "1,,2"}, false, "empty entry"},
        OptionCase{ts, {"--rate", "0"}, false, "--rate"}, OptionCase{ts, {"--rate", "fast"}, false, "--rate"},
        OptionCase{ts, {"--size", "-1"}, false, "--size"},
        OptionCase{ts, {"--size", "2000000"}, false, "--size"},
        OptionCase{ts, {"--bytes", "5G"}, false, "'G' is not a hex digit"},
        OptionCase{ts, {"--bytes", "55", "--size", "3"}, false, "excludes"},
        OptionCase{ts, {"--count", "-3"}, false, "--count"},
        OptionCase{ts, {"--duration", "-1"}, false, "--duration"},
        OptionCase{ts, {"--telemetry-size", "4"}, false, "--telemetry-size requires --telemetry"},
        OptionCase{ts, {"--services", "none"}, false, "nothing to send"},
        OptionCase{
            ts, {"--listen", "--dest", "o'neil"}, false, "--listen: cannot read for a --dest with a quote"},
        OptionCase{ts, {"--wait", "soon"}, false, "--wait"}, OptionCase{ts, {"stray"}, false, "stray"},
        // Numbers: NaN and infinity, negatives, what cannot be represented, and non-numbers.
        OptionCase{ts, {"--rate", "nan"}, false, "--rate: 'nan' is not a finite number"},
        OptionCase{ts, {"--rate", "-inf"}, false, "--rate: '-inf' is not a finite number"},
        OptionCase{ts, {"--rate", "-5"}, false, "--rate: '-5' is negative"},
        OptionCase{ts, {"--rate", "1e400"}, false, "--rate: '1e400' is too large to be represented"},
        OptionCase{ts, {"--rate", "fast"}, false, "--rate: 'fast' is not a number"},
        OptionCase{ts, {"--rate"}, false, "--rate"},
        OptionCase{ts, {"--duration", "nan"}, false, "--duration: 'nan' is not a finite number"},
        OptionCase{ts, {"--duration", "1e300"}, false, "--duration: '1e300' is not in the range 0 to"},
        OptionCase{ts, {"--wait", "infinity"}, false, "--wait: 'infinity' is not a finite number"},
        OptionCase{ts, {"--telemetry", "s", "--telemetry-rate", "nan"}, false, "--telemetry-rate: 'nan'"},
        OptionCase{ts, {"--count", "-1"}, false, "--count: '-1' is negative"},
        OptionCase{ts, {"--count", "1.5"}, false, "--count: '1.5' is not a whole number"},
        OptionCase{ts,
                   {"--count", "99999999999999999999"},
                   false,
                   "--count: '99999999999999999999' is not in the range 0 to 18446744073709551615"},
        OptionCase{ts, {"--size", "ten"}, false, "--size: 'ten' is not a number"},
        OptionCase{ts, {"--version"}, true, "test-services (Varnel bus client) " VARNEL_VERSION},
        OptionCase{bm, {"--version"}, true, "bus-monitor (Varnel bus client) " VARNEL_VERSION},
        OptionCase{bm, {"--window", "5"}, false, "--window requires --stats"},
        OptionCase{bm, {"--json", "--stats"}, false, "excludes"},
        OptionCase{bm, {"--time", "sometimes"}, false, "--time"},
        OptionCase{bm, {"--record", ""}, false, "--record: a file name cannot be empty"},
        OptionCase{bs, {"--version"}, true, "bus-send (Varnel bus client) " VARNEL_VERSION},
        OptionCase{bs, {"--help"}, true, "--correlation-id"},
        OptionCase{bs, {"--help"}, true, "The payload is required: --bytes or --size."},
        OptionCase{bs, {"--help"}, true, "Exit status: 0 every subscriber acknowledged every message"},
        OptionCase{bs, {"--help"}, true, "2 nobody was listening"},
        OptionCase{bs,
                   {"--source", "s", "--dest", "d", "--size", "1", "--subscribers", "0"},
                   false,
                   "--subscribers: '0' is not in the range 1 to"},
        OptionCase{br, {"/dev/null"}, false, "cannot open '/dev/null': it is a device, not a regular file"},
        OptionCase{bs, {"--dest", "d", "--size", "1"}, false, "--source is required"},
        OptionCase{bs, {"--source", "s", "--dest", "d"}, false, "--bytes or --size is required"},
        OptionCase{bs, {"--source", "s", "--dest", "d", "--size", "1", "--bytes", "00"}, false, "excludes"},
        OptionCase{bs, {"--source", "s", "--dest", "d", "--bytes", "0G"}, false, "'G' is not a hex digit"},
        OptionCase{bs,
                   {"--source", "s", "--dest", "d", "--size", "1", "--rate", "nan"},
                   false,
                   "--rate: 'nan' is not a finite number"},
        OptionCase{bs, {"--source", "s", "--dest", "d", "--size", "1", "--count", "0"}, false, "--count"},
        OptionCase{br, {"--version"}, true, "bus-replay (Varnel bus client) " VARNEL_VERSION},
        OptionCase{br, {"--help"}, true, "--between"}, OptionCase{br, {}, false, "FILE is required"},
        OptionCase{br, {"/nonexistent.db"}, false, "/nonexistent.db"},
        OptionCase{br, {VARNEL_SOURCE_DIR "/README.md", "--speed", "-1"}, false, "--speed: '-1' is negative"},
        OptionCase{br, {VARNEL_SOURCE_DIR "/README.md", "--between", "1"}, false, "--between"},
        OptionCase{
            br, {VARNEL_SOURCE_DIR "/README.md", "--between", "nan", "2"}, false, "'nan' is not a time"},
        OptionCase{
            br, {VARNEL_SOURCE_DIR "/README.md", "--wait", "0"}, false, "is not a bus-monitor recording"},
        OptionCase{bm, {"--help"}, true, "Usage: bus-monitor"}, OptionCase{bm, {"--bogus"}, false, "--bogus"},
        OptionCase{bm, {"-d", "-1"}, false, "--domain"}, OptionCase{bm, {"--bytes", "x"}, false, "--bytes"},
        OptionCase{bm, {"--count", "-1"}, false, "--count: '-1' is negative"},
        OptionCase{bm, {"-t", "nan"}, false, "--duration: 'nan' is not a finite number"},
        OptionCase{bm, {"-t", "-2"}, false, "--duration: '-2' is negative"},
        OptionCase{bm, {"--stats", "--interval", "nan"}, false, "--interval: 'nan' is not a finite number"},
        OptionCase{bm, {"--bytes", "1e400"}, false, "--bytes"},
        OptionCase{bm, {"--domain", "zero"}, false, "--domain: 'zero' is not a number"},
        OptionCase{bm, {"--stats", "--peers"}, false, "excludes"},
        OptionCase{bm, {"--peers", "--filter", "dest = 'x'"}, false, "excludes"},
        OptionCase{bm, {"--param", "'x'"}, false, "--param requires --filter"},
        OptionCase{bm, {"--interval", "1"}, false, "--interval requires --stats"},
        OptionCase{bm, {"--stats", "--interval", "0"}, false, "--interval"},
        OptionCase{bm, {"--topic", ""}, false, "a topic name cannot be empty"},
        OptionCase{bm, {"--count", "2", "--stats"}, false, "excludes"},
        // Messages that say what is wrong, once, in the tool's own words.
        OptionCase{bm,
                   {"--time", "weekday"},
                   false,
                   "bus-monitor: --time: 'weekday' is not a time style: give local, iso, epoch, mono or none",
                   "->"},
        OptionCase{bm, {"--help"}, true, "--time STYLE=local", "->"},
        OptionCase{
            bm, {"-T", ""}, false, "bus-monitor: --topic: a topic name cannot be empty", "--topic: --topic"},
        OptionCase{br,
                   {VARNEL_SOURCE_DIR "/README.md", "--between", "0", "9999-12-31T23:59:59Z"},
                   false,
                   "'9999-12-31T23:59:59Z' is not a time: after 2262-04-11T23:47:16Z",
                   "1970"},
        OptionCase{br,
                   {VARNEL_SOURCE_DIR "/README.md", "--between", "2027-02-30T00:00:00Z", "1"},
                   false,
                   "'2027-02-30T00:00:00Z' is not a time: February 2027 has no day 30"},
        OptionCase{br,
                   {VARNEL_SOURCE_DIR "/README.md", "--between", "2027-01-01T23:59:60Z", "1"},
                   false,
                   "'2027-01-01T23:59:60Z' is not a time: no such time of day"},
        OptionCase{br,
                   {VARNEL_SOURCE_DIR "/README.md", "--between", "2027-01-01T00:00:00+01:00", "1"},
                   false,
                   "only UTC times ending in 'Z' are taken"},
        OptionCase{ks, {"--version"}, true, "varnel-keystore (Varnel bus client) " VARNEL_VERSION},
        OptionCase{ks, {"--help"}, true, "Usage: varnel-keystore"},
        OptionCase{ks,
                   {"rotate", "/nonexistent"},
                   false,
                   "varnel-keystore: 'rotate' is not a command: give create, add or list",
                   "A subcommand is required"},
        OptionCase{ks, {}, false, "varnel-keystore: give a command: create, add or list"},
        OptionCase{ks,
                   {"add", "/nonexistent", "svc", "--days", "abc"},
                   false,
                   "varnel-keystore: --days: 'abc' is not a number",
                   "not in range"},
        OptionCase{ks,
                   {"create", "/nonexistent", "--days", "0"},
                   false,
                   "--days: '0' is not in the range 1 to 36500"},
        OptionCase{ks,
                   {"add", "/nonexistent", "svc", "--publish", ""},
                   false,
                   "varnel-keystore: --publish: a topic name cannot be empty"},
        OptionCase{ks,
                   {"add", "/nonexistent", "svc", "--subscribe", ""},
                   false,
                   "varnel-keystore: --subscribe: a topic name cannot be empty"},
        OptionCase{demo, {"--help"}, true, "scripts/demo --seconds N"},
        OptionCase{demo, {"--bogus"}, false, "unknown option '--bogus'"},
        OptionCase{demo, {"--seconds", "soon"}, false, "'soon' is not a whole number"},
        OptionCase{demo, {"--seconds", "0"}, false, "'0' is not a whole number of seconds above 0"},
        OptionCase{demo, {"--seconds"}, false, "--seconds needs"},
        OptionCase{demo, {"--no-build", "--build-dir", "/nonexistent"}, false, "is not built"},
        // The other scripts refuse a bad option at once, before installing or building anything.
        OptionCase{"scripts/test", {"--sanitize"}, false, "scripts/test: --sanitize needs a value"},
        OptionCase{"scripts/test", {"-R"}, false, "scripts/test: -R needs a value"},
        OptionCase{"scripts/test", {"--sanitize", "memory"}, false, "--sanitize: 'memory' cannot work here"},
        OptionCase{"scripts/test", {"--sanitize", "thread,address"}, false, "thread cannot be combined"},
        OptionCase{"scripts/test", {"--bogus"}, false, "scripts/test: unknown option '--bogus'"},
        OptionCase{"scripts/test", {"--help"}, true, "scripts/test -R REGEX"},
        OptionCase{"scripts/fuzz", {"--seconds"}, false, "scripts/fuzz: --seconds needs a value"},
        OptionCase{"scripts/fuzz", {"--seconds", "soon"}, false, "--seconds: 'soon' is not a whole number"},
        OptionCase{"scripts/fuzz", {"--help"}, true, "scripts/fuzz --seconds N"},
        OptionCase{"scripts/bench", {"--bogus"}, false, "scripts/bench: unknown option '--bogus'"},
        OptionCase{"scripts/bench", {"--json"}, false, "scripts/bench: --json needs a value"},
        OptionCase{"scripts/bench", {"--help"}, true, "scripts/bench --quick"},
        OptionCase{"scripts/soak", {"--rate"}, false, "scripts/soak: --rate needs a value"},
        OptionCase{"scripts/soak", {"--seconds", "0"}, false, "--seconds: '0' is below 1"},
        OptionCase{"scripts/soak", {"--help"}, true, "scripts/soak --rate R"}));

// A filter that Fast DDS refuses is a bus error: one line, status 1.
TEST(ToolOptions, ARefusedFilterEndsWithTheBusClientsReason) {
    // Unlike the table above, this case does get to the bus, because the filter is parsed when the
    // subscription is made. It therefore runs on the test's own domain, and the doubled "=" is
    // what makes the expression invalid.
    testsupport::Process p(program("bus-monitor"), {"--domain", std::to_string(testsupport::test_domain()),
                                                    "-q", "--filter", "dest = = 'x'"});
    // The exact status matters here, where the table accepts any positive one.
    EXPECT_EQ(finish(p), 1) << p.output();
    // The parser's message spans lines; the tool still reports it on one.
    const auto errors =
        matching(p, std::regex("^bus-monitor: Varnel: cannot subscribe to 'Command' with filter "
                               "\"dest = = 'x'\": PARSE ERROR: .* \\| .*Could not create filter"));
    // The pattern requires " | " between the parser's text and what follows it, which is where a
    // line break was joined.
    EXPECT_EQ(errors.size(), 1u) << p.output();
    // With -q hiding the log, the error must be all that is printed.
    EXPECT_EQ(p.lines().size(), 1u) << p.output();
}

}  // namespace
