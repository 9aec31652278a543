// SIGINT stops every tool in every situation its loops can be in: sending behind its
// schedule (it never waits between sends), waiting for a subscriber, and waiting for a
// subscriber that has stopped acknowledging. Each stop ends the tool by the signal (status
// 130), within a bound, and leaves nothing in /dev/shm. The tools run in network and mount
// namespaces of their own (their own /dev/shm), in domain 0, as the node's peers do.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "IsolatedHost.h"
#include "SqliteFile.h"
#include "ToolsTestSupport.h"

namespace {

using namespace tools_test;
using testsupport::Process;
using Clock = std::chrono::steady_clock;

// The bound of a stop: a second is what a user is promised; this leaves room for a machine
// busy with other builds. It bounds a hang, it does not measure a speed.
constexpr auto kStopBound = std::chrono::seconds(3);

std::set<std::string> shm_files(const testsupport::NodeHost& host) {
    auto ls = host.spawn("/bin/ls", {"-1", "/dev/shm"});
    EXPECT_EQ(ls->wait_exit(kBusTimeout), 0) << ls->output();
    ls->wait_for_output_end(kBusTimeout);
    const auto lines = ls->lines();
    return {lines.begin(), lines.end()};
}

// A recording of `rows` messages on `topic` from `source`, 1 ms apart, as bus-monitor writes them.
void write_recording(const std::string& path, const std::string& topic, const std::string& source, int rows) {
    std::string sql =
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, time_ns INTEGER NOT NULL, topic TEXT NOT NULL,"
        " source TEXT NOT NULL, dest TEXT NOT NULL, kind TEXT NOT NULL, correlation_id TEXT NOT NULL,"
        " note TEXT NOT NULL, payload BLOB NOT NULL, writer_guid TEXT NOT NULL, participant TEXT NOT NULL,"
        " sequence INTEGER NOT NULL, source_time_ns INTEGER NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO messages(time_ns, topic, source, dest, kind, correlation_id, note, payload,"
        " writer_guid, participant, sequence, source_time_ns) SELECT 1800000000000000000 + i * 1000000, '" +
        topic + "', '" + source + "', 'test_Service', 'command', '', '', x'55AA', 'w', 'p', i, 0 FROM n;";
    Process p("/usr/bin/sqlite3", {path, sql});
    ASSERT_EQ(finish(p), 0) << p.output();
}

enum class Sink { None, Reading, Frozen };

struct StopCase {
    const char* name;
    std::string tool;
    std::vector<std::string> args;  // "{recording}": the path of a recording on `topic`
    std::string topic;              // the topic the tool writes
    Sink sink;                      // a bus-monitor reading `topic` beside it, or one that stops reading
    // The tool is in the situation once this shows: a line of the sink's (the tool is sending),
    // of the tool's own (-v), or, when empty, the tool's writer seen on the bus.
    std::string sink_shows;
    std::string tool_shows;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class ToolStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ToolStop, SigintEndsItByTheSignalWithinTheBoundAndLeavesNothingInDevShm) {
    const auto& c = GetParam();
    const testsupport::NodeHost host;
    if (!host.isolated()) {
        GTEST_SKIP() << "needs a /dev/shm of its own";
    }
    const std::string name = "stopped_tool";
    testsupport::TempDb recording("stop-recording");
    write_recording(recording.path, c.topic, "replayed_src", 100);

    auto watcher = host.spawn("bus-monitor", {"--peers", "-q", "-n", "watcher"});
    ASSERT_TRUE(watcher->wait_for_text("0 peers on the bus", kBusTimeout)) << watcher->output();
    std::unique_ptr<Process> sink;
    if (c.sink != Sink::None) {
        sink = host.spawn("bus-monitor", {"-q", "-n", "sink", "-T", c.topic});
        ASSERT_TRUE(wait_for_reader(*watcher, "sink", c.topic)) << watcher->output();
    }
    const auto before = shm_files(host);

    std::vector<std::string> args;
    for (const auto& a : c.args) {
        args.push_back(a == "{recording}" ? recording.path : a);
    }
    args.insert(args.end(), {"-n", name});
    auto tool = host.spawn(c.tool, args);
    if (c.sink == Sink::Frozen) {
        // It has matched the tool and had its first message; from now on it acknowledges nothing.
        ASSERT_TRUE(tool->wait_for_text("message 1 of ", kBusTimeout)) << tool->output();
        sink->signal(SIGSTOP);
    }
    if (!c.sink_shows.empty()) {
        ASSERT_TRUE(sink->wait_for_text(c.sink_shows, kBusTimeout)) << sink->output() << tool->output();
    }
    if (!c.tool_shows.empty()) {
        ASSERT_TRUE(tool->wait_for_text(c.tool_shows, kBusTimeout)) << tool->output();
    }
    if (c.sink_shows.empty() && c.tool_shows.empty()) {
        ASSERT_TRUE(watcher->wait_for_text("'" + name + "' writes '" + c.topic + "'", kBusTimeout))
            << watcher->output();
    }

    const auto signalled = Clock::now();
    tool->signal(SIGINT);
    const int status = tool->wait_exit(kBusTimeout);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    EXPECT_EQ(status, 128 + SIGINT) << tool->output();
    EXPECT_LT(took, kStopBound) << tool->output();
    if (sink) {
        // A peer holds the tool's shared-memory port open while it runs: it leaves first.
        sink->signal(SIGCONT);
        sink->signal(SIGINT);
        EXPECT_EQ(sink->wait_exit(kBusTimeout), 128 + SIGINT) << sink->output();
    }

    const auto after = shm_files(host);
    std::vector<std::string> left_behind;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(left_behind));
    EXPECT_TRUE(left_behind.empty()) << "left in /dev/shm: " << left_behind.front();
    std::cout << c.name << ": ended by SIGINT " << took.count() << " ms after it, status " << status << ", "
              << left_behind.size() << " files left in /dev/shm\n";
}

const std::vector<std::string> kSend = {"-q",           "--source", "stop_probe", "--dest",
                                        "test_Service", "--size",   "4"};

std::vector<std::string> send(const std::string& topic, std::vector<std::string> more) {
    std::vector<std::string> args = kSend;
    args.insert(args.end(), {"-T", topic});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Situations, ToolStop,
    ::testing::Values(
        // Behind schedule: the loops never wait.
        StopCase{"SendBehindSchedule", "bus-send",
                 send("Command", {"--count", "1000000", "--rate", "100000"}), "Command", Sink::Reading,
                 "stop_probe → test_Service", ""},
        StopCase{"ReplayAsFastAsItCanForEver",
                 "bus-replay",
                 {"{recording}", "-q", "--speed", "0", "--loop"},
                 "Command",
                 Sink::Reading,
                 "replayed_src → test_Service",
                 ""},
        StopCase{"ServicesBehindSchedule",
                 "test-services",
                 {"-q", "--rate", "100000", "-s", "1"},
                 "Command",
                 Sink::Reading,
                 "test1_Service → test_Service",
                 ""},
        // Waiting for a subscriber that never comes.
        StopCase{"SendWaitingForASubscriber", "bus-send", send("Nobody", {"--wait", "600"}), "Nobody",
                 Sink::None, "", ""},
        StopCase{"ReplayWaitingForASubscriber",
                 "bus-replay",
                 {"{recording}", "-q", "--wait", "600"},
                 "Lonely",
                 Sink::None,
                 "",
                 ""},
        StopCase{"ServicesWaitingForASubscriber",
                 "test-services",
                 {"-q", "--wait", "600", "-s", "1"},
                 "Command",
                 Sink::None,
                 "",
                 ""},
        // Waiting for the acknowledgements of a subscriber that has stopped (SIGSTOP):
        // matched, and silent until its lease runs out.
        StopCase{"SendWaitingForAcknowledgements", "bus-send",
                 send("Command", {"-v", "--wait", "60", "--count", "2", "--rate", "5"}), "Command",
                 Sink::Frozen, "", "message 2 of 2 sent to 1 subscriber"},
        // Sending on into it: the writer's history (1,000) fills with what it does not
        // acknowledge, and the send waits for room (up to 2 s before it drops that backlog),
        // still within the frozen subscriber's lease.
        StopCase{"SendIntoAStoppedSubscriber", "bus-send",
                 send("Command", {"-v", "--wait", "60", "--count", "1000000", "--rate", "100000"}), "Command",
                 Sink::Frozen, "", "message 1001 of 1000000 sent to 1 subscriber"}),
    [](const auto& info) { return std::string(info.param.name); });

// SQLite's open() of a FIFO would block until a writer comes, deaf to every signal.
TEST(ReplayInput, RefusesAFifoInOneLineAtOnce) {
    const std::string fifo = "/tmp/" + testsupport::unique_name("replay-fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Process replay(program("bus-replay"), {fifo, "-q"});
    const int status = replay.wait_exit(kStopBound);
    replay.wait_for_output_end(kBusTimeout);
    if (status < 0) {
        replay.signal(SIGKILL);
    }
    ::unlink(fifo.c_str());
    EXPECT_EQ(status, 1) << replay.output();
    ASSERT_EQ(replay.lines().size(), 1u) << replay.output();
    EXPECT_EQ(replay.lines().front(), "bus-replay: cannot open '" + fifo +
                                          "': it is a FIFO, not a regular file; a recording is a file that "
                                          "bus-monitor --record wrote");
}

}  // namespace
