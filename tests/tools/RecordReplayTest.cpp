// bus-monitor's JSON lines, recording and writer column, bus-send and bus-replay, through
// the real bus on a DDS domain of this test's own.
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Collector.h"
#include "IsolatedHost.h"
#include "SqliteFile.h"
#include "ToolsTestSupport.h"
#include "Varnel.h"

namespace {

using namespace tools_test;
using testsupport::Process;

// The test domain's number as text, the form the tools take after `--domain`. Whatever in this
// file joins the bus, tool or in-process `Varnel`, uses this one domain, so they meet each other.
std::string domain() {
    return std::to_string(testsupport::test_domain());
}

// A tool on the test's domain, its standard error thrown away: what is left is exactly
// what it writes on standard output.
std::unique_ptr<Process> stdout_only(const std::string& tool, const std::vector<std::string>& args) {
    // `exec` replaces the shell with the tool, so the status that `finish` reads is the tool's own
    // and a signal sent to the process reaches the tool.
    std::string command = "exec '" + program(tool) + "' --domain " + domain();
    for (const auto& a : args) {
        std::string quoted;
        for (const char c : a) {
            // Inside single quotes the shell takes every character literally except the quote
            // itself. That one becomes close, escaped quote, reopen: `a'b` is passed as
            // `'a'\''b'`. Spaces, newlines and escape characters therefore reach the tool
            // unchanged.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += " '" + quoted + "'";
    }
    return std::make_unique<Process>("/bin/sh", std::vector<std::string>{"-c", command + " 2>/dev/null"});
}

// Starts the tool directly, without a shell, so the arguments need no quoting. The domain goes in
// front of the caller's arguments. The process runs on in the background until `finish` or a
// signal ends it.
std::unique_ptr<Process> tool(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"--domain", domain()});
    return std::make_unique<Process>(program(name), args);
}

// Runs a tool to its end and expects status 0.
void run_ok(const std::string& name, std::vector<std::string> args) {
    // Because this returns only when the tool has ended, successive calls send strictly one after
    // another. A wrong status is reported with EXPECT, so the calling test goes on to its own
    // checks.
    auto p = tool(name, std::move(args));
    EXPECT_EQ(finish(*p), 0) << p->output();
}

using testsupport::query_rows;
using testsupport::TempDb;

// The monitor must be matched before the first message goes: the bus keeps no history.
// The sender waits for a subscriber, and the monitor is the only one.
struct SendCase {
    // `args` is what the case adds to the common bus-send command line; the fields after it are
    // what the monitor must print. `payload` is lower-case hex without spaces, two digits a byte,
    // and the test derives the expected size from its length.
    std::string name;
    std::vector<std::string> args;  // payload and the optional fields
    std::string kind, note, id, payload;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `SendCase`. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const SendCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonLines : public ::testing::TestWithParam<SendCase> {};

// Starts a monitor, sends three equal messages with bus-send and compares each JSON line, key by
// key, with what was sent.
TEST_P(JsonLines, HoldExactlyWhatBusSendSent) {
    const auto& c = GetParam();
    const std::string topic = testsupport::unique_name("Json");
    const std::string sender = testsupport::unique_name("sender");
    // Started before the sender. `--count 3` lets the monitor end by itself with status 0 after
    // the third message, so no signal is needed here.
    auto mon = stdout_only("bus-monitor", {"--json", "-T", topic, "--count", "3"});
    // The source has non-ASCII characters and the destination a terminal escape sequence. The
    // control character 0x1b must be escaped in JSON and still parse back to the same byte. In the
    // C++ literal the hex escape ends at `[`, which is no hex digit.
    std::vector<std::string> args{"-q",       "-n",         sender,   "-T",         topic,
                                  "--source", "src 传感器", "--dest", "dst\x1b[2J", "--count",
                                  "3",        "--rate",     "50",     "--wait",     "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_ok("bus-send", args);
    ASSERT_EQ(finish(*mon), 0) << mon->output();

    const auto lines = mon->lines();
    // ASSERT, not EXPECT: the loop below numbers the messages by line, which makes sense only if
    // there are three.
    ASSERT_EQ(lines.size(), 3u) << mon->output();
    std::string writer;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto j = nlohmann::json::parse(lines[i]);  // throws, and fails the test, if not JSON
        // The checks below name twelve keys, and `at` throws when one is missing. Together with
        // this count that means no further key may appear: a field added to the JSON has to be
        // added here as well.
        EXPECT_EQ(j.size(), 12u) << lines[i];
        EXPECT_TRUE(std::regex_match(j.at("time").get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
            << lines[i];
        EXPECT_EQ(j.at("topic"), topic);
        EXPECT_EQ(j.at("source"), "src 传感器");
        EXPECT_EQ(j.at("dest"), "dst\x1b[2J");
        EXPECT_EQ(j.at("kind"), c.kind);
        EXPECT_EQ(j.at("correlation_id"), c.id);
        EXPECT_EQ(j.at("note"), c.note);
        EXPECT_EQ(j.at("payload"), c.payload);
        // Two hex digits make a byte: `0055aaff` has 8 digits, so the size is 4. The empty payload
        // gives 0.
        EXPECT_EQ(j.at("size").get<size_t>(), c.payload.size() / 2);
        EXPECT_EQ(j.at("participant"), sender);
        EXPECT_EQ(j.at("sequence").get<uint64_t>(), i + 1);
        // The writer's identity can't be known beforehand, so the first line is checked for its
        // form only: twelve dotted hex bytes, a bar, and something after it. The later lines must
        // then repeat the same text, since one writer sent them all.
        if (i == 0) {
            writer = j.at("writer");
            EXPECT_TRUE(std::regex_match(writer, std::regex(R"(([0-9a-f]{2}\.){11}[0-9a-f]{2}\|.+)")))
                << writer;
        }
        EXPECT_EQ(j.at("writer"), writer);
    }
}

// The first case sets every optional field, with quotes and a newline in the note that JSON must
// escape; its bytes go in as mixed-case hex with spaces and come out as `0055aaff`. The second
// shows the defaults and the pattern `--size` makes, bytes counting up from 00: 18 bytes end in 11
// hex. The third is a payload of no bytes.
INSTANTIATE_TEST_SUITE_P(
    Fields, JsonLines,
    ::testing::Values(
        SendCase{"bytes_and_every_field",
                 {"--bytes", "00 55 aa FF", "--kind", "telemetry", "--note", "a \"note\"\n2",
                  "--correlation-id", "req-42"},
                 "telemetry",
                 "a \"note\"\n2",
                 "req-42",
                 "0055aaff"},
        SendCase{
            "size_and_defaults", {"--size", "18"}, "command", "", "", "000102030405060708090a0b0c0d0e0f1011"},
        SendCase{"empty_payload", {"--size", "0"}, "command", "", "", ""}));

// The source field is free text chosen by the sender, here the name of another service. `--writer`
// adds the participant name given with `-n` and its GUID prefix, which show the message came from
// elsewhere.
TEST(MonitorWriter, ShowsWhoReallyWroteAMessage) {
    const std::string topic = testsupport::unique_name("Spoof");
    const std::string sender = testsupport::unique_name("intruder");
    auto mon = tool("bus-monitor", {"-q", "--writer", "-T", topic, "--count", "1", "--time", "iso"});
    run_ok("bus-send", {"-q", "-n", sender, "-T", topic, "--source", "test3_Service", "--dest",
                        "test_Service", "--size", "1", "--wait", "60"});
    ASSERT_EQ(finish(*mon), 0) << mon->output();
    // The pattern is anchored at both ends, so the whole line is fixed, the two-space gaps and the
    // singular `1 byte` included. Only the time and the twelve GUID bytes are left open. Exactly
    // one line may match.
    EXPECT_EQ(matching(*mon, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  )" + topic +
                                        "  test3_Service → test_Service  command  1 byte  00  by '" + sender +
                                        R"(' ([0-9a-f]{2}\.){11}[0-9a-f]{2}$)"))
                  .size(),
              1u)
        << mon->output();
}

// Records two messages, one with every field and one with as few as possible, and reads the rows
// with plain SQL, independently of bus-replay.
TEST(MonitorRecord, AKnownSequenceQueriesBackExactly) {
    TempDb db;
    const std::string topic = testsupport::unique_name("Rec");
    // No `--count` here: the monitor records until it is interrupted, which lets the test look
    // into the file while it is still being written.
    auto mon = tool("bus-monitor", {"-q", "--record", db.path, "--stats", "-T", topic});
    run_ok("bus-send", {"-q", "-T", topic, "--source", "s", "--dest", "d", "--bytes", "FF 00", "--note", "n",
                        "--correlation-id", "c", "--wait", "60"});
    run_ok("bus-send", {"-q", "-T", topic, "--source", "s", "--dest", "d", "--size", "0", "--wait", "60"});
    // bus-send ending doesn't mean the rows are in the file yet. The test polls the database until
    // both can be seen and only then interrupts the monitor.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return query_rows(db.path, "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"2"}; },
        kBusTimeout));
    mon->signal(SIGINT);
    // An interrupted monitor ends with the shell's convention, 128 plus the signal number: 130 for
    // SIGINT.
    ASSERT_EQ(finish(*mon), 128 + SIGINT) << mon->output();

    // The columns of a row come back joined by bars. `typeof` is asked for because `hex` gives an
    // empty string for NULL too: the message without payload must be stored as an empty blob. Both
    // rows have sequence 1, since each bus-send run is a writer of its own.
    EXPECT_EQ(
        query_rows(
            db.path,
            "SELECT topic, source, dest, kind, correlation_id, note, hex(payload), typeof(payload), sequence "
            "FROM messages ORDER BY id"),
        (std::vector<std::string>{topic + "|s|d|command|c|n|FF00|blob|1", topic + "|s|d|command||||blob|1"}));
    // Receive times in order, within a minute of the source's clock (one host).
    EXPECT_EQ(query_rows(db.path, "SELECT COUNT(*) FROM messages WHERE abs(time_ns - source_time_ns) < 60e9"),
              std::vector<std::string>{"2"});
    // The values come in the alphabetical order of their keys: domain, messages, not_recorded,
    // scope.
    EXPECT_EQ(
        query_rows(db.path,
                   "SELECT value FROM meta WHERE key IN ('domain', 'messages', 'not_recorded', 'scope') "
                   "ORDER BY key"),
        (std::vector<std::string>{domain(), "2", "0", "host"}));
}

// Ten services send 100 messages each through one writer. The 1000 rows are checked per service
// for content and over the whole table for order.
TEST(MonitorRecord, EveryServicesSequenceIsThereInOrder) {
    TempDb db;
    // `--bytes 0` doesn't shorten what is recorded: the query below still finds the full four-byte
    // payloads.
    auto mon = tool("bus-monitor", {"-q", "--record", db.path, "-T", "Command", "--bytes", "0"});
    run_ok("test-services", {"-q", "--wait", "60", "-s", "1-10", "--count", "100", "--rate", "500"});
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            // Ten services times 100 messages. If the count is not reached in time, the failure
            // prints how far it got.
            return query_rows(db.path, "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"1000"};
        },
        kBusTimeout))
        << query_rows(db.path, "SELECT COUNT(*) FROM messages").at(0);
    mon->signal(SIGINT);
    ASSERT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
    // Ten services of one writer, each its own pattern, 100 times; the writer's sequence
    // numbers run 1 … 1000 without a hole.
    EXPECT_EQ(
        query_rows(db.path,
                   "SELECT source, COUNT(*), COUNT(DISTINCT hex(payload)), MIN(hex(payload)) FROM messages "
                   "GROUP BY source ORDER BY length(source), source"),
        (std::vector<std::string>{"test1_Service|100|1|10111213", "test2_Service|100|1|20212223",
                                  "test3_Service|100|1|30313233", "test4_Service|100|1|40414243",
                                  "test5_Service|100|1|50515253", "test6_Service|100|1|60616263",
                                  "test7_Service|100|1|70717273", "test8_Service|100|1|80818283",
                                  "test9_Service|100|1|90919293", "test10_Service|100|1|A0A1A2A3"}));
    // `sequence = id` is 1 for a row where both agree, so the sum counts such rows. A sum of 1000
    // means that the rows were stored in the order the writer sent them, with none missing or
    // doubled.
    EXPECT_EQ(query_rows(db.path,
                         "SELECT COUNT(DISTINCT writer_guid), MIN(sequence), MAX(sequence), "
                         "SUM(sequence = id) FROM messages"),
              std::vector<std::string>{"1|1|1000|1000"});
}

// SIGKILL can't be caught, so the monitor gets no chance to close the database. What it had
// committed until then must be enough for a valid file.
TEST(MonitorRecord, TheFileIsValidAfterSigkill) {
    TempDb db;
    const std::string topic = testsupport::unique_name("Kill");
    auto mon = tool("bus-monitor", {"-q", "--record", db.path, "-T", topic, "--bytes", "0"});
    run_ok("bus-send", {"-q", "-T", topic, "--source", "s", "--dest", "d", "--size", "100", "--count", "300",
                        "--rate", "3000", "--wait", "60"});
    // Another connection sees only committed rows. Once 300 are visible here, the kill below can't
    // take any of them away, and the exact count can be expected afterwards.
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return query_rows(db.path, "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"300"};
        },
        kBusTimeout));
    mon->signal(SIGKILL);
    // The status doesn't matter here. The call waits for the process to be gone, so that the file
    // is examined with no writer left.
    finish(*mon);
    EXPECT_EQ(query_rows(db.path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(query_rows(db.path, "SELECT COUNT(*), MIN(sequence), MAX(sequence) FROM messages"),
              std::vector<std::string>{"300|1|300"});
}

// A recording onto a disk that fills: one line says so when it happens, and the closing
// count says why the rest is missing; nothing blames a slow disk, and the status is 1. The
// disk is a 1 MiB tmpfs in a host of the test's own (network and mount namespaces).
TEST(MonitorRecord, AFullDiskIsCalledAFullDisk) {
    const testsupport::IsolatedHost host;
    if (!host.available()) {
        GTEST_SKIP() << "no namespaces for a disk of the test's own: " << host.failure();
    }
    char pattern[] = "/tmp/varnel-full-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string disk = pattern;
    std::string out;
    ASSERT_EQ(host.run({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk}, &out), 0) << out;
    const std::string path = disk + "/run.db";
    constexpr int kMessages = 600;  // of 4,000 bytes: more than the disk holds
    auto mon = host.spawn(program("bus-monitor"), {"--domain", domain(), "-q", "--record", path, "--bytes",
                                                   "0", "--count", std::to_string(kMessages)});
    auto send = host.spawn(program("bus-send"),
                           {"--domain", domain(), "-q", "--source", "s", "--dest", "d", "--size", "4000",
                            "--count", std::to_string(kMessages), "--rate", "5000", "--wait", "60"});
    EXPECT_EQ(finish(*send), 0) << send->output();
    const int status = finish(*mon);
    ::rmdir(disk.c_str());
    EXPECT_EQ(status, 1) << mon->output();

    const auto stopped =
        matching(*mon, std::regex("^bus-monitor: recording '" + path +
                                  "': the disk is full; recording stopped after [0-9,]+ messages?$"));
    EXPECT_EQ(stopped.size(), 1u) << mon->output();
    const auto closing = matching(
        *mon, std::regex("^bus-monitor: recorded [0-9,]+ messages; [0-9,]+ not recorded: the disk is full$"));
    EXPECT_EQ(closing.size(), 1u) << mon->output();
    EXPECT_EQ(mon->count_lines("too slow"), 0u) << mon->output();
    EXPECT_EQ(mon->count_lines("database or disk is full"), 0u) << mon->output();
    EXPECT_EQ(matching(*mon, std::regex("^bus-monitor: ")).size(), 2u) << mon->output();
}

// Makes one recording of four messages on two topics, then replays it whole, by source and by
// topic, and compares what a JSON monitor receives with what was first sent.
TEST(BusReplay, PlaysARecordingBackExactlyAndSelects) {
    TempDb db;
    const std::string topic = testsupport::unique_name("Replay");
    {
        // The inner block ends the recording monitor before the first replay. Otherwise it would
        // still be subscribed to these topics and would record the replayed messages too.
        auto mon = tool("bus-monitor", {"-q", "--record", db.path, "-T", topic, "-T", topic + "_t"});
        for (int i = 0; i < 3; ++i) {
            // The sources alternate a0, a1, a0, and the number of the message is in the note, the
            // correlation id and the first payload byte, so any mix-up of rows or fields shows.
            run_ok("bus-send", {"-q", "-T", topic, "--source", "a" + std::to_string(i % 2), "--dest", "d",
                                "--note", "note " + std::to_string(i), "--correlation-id", std::to_string(i),
                                "--bytes", "0" + std::to_string(i) + " FF", "--wait", "60"});
        }
        run_ok("bus-send", {"-q", "-T", topic + "_t", "--source", "a1", "--dest", "d", "--kind", "telemetry",
                            "--size", "5", "--wait", "60"});
        EXPECT_TRUE(testsupport::wait_until(
            [&] {
                return query_rows(db.path, "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"4"};
            },
            kBusTimeout));
        mon->signal(SIGINT);
        ASSERT_EQ(finish(*mon), 128 + SIGINT) << mon->output();
    }
    // Replays the recording with the given selection and returns the received messages, one string
    // each. `expected` is also the monitor's `--count`: if fewer messages arrive, the monitor
    // doesn't end by itself with status 0.
    const auto replayed = [&](std::vector<std::string> selection, size_t expected) {
        auto mon = stdout_only(
            "bus-monitor", {"--json", "-T", topic, "-T", topic + "_t", "--count", std::to_string(expected)});
        // Speed 0 replays without the recorded pauses. `--wait` holds bus-replay until the monitor
        // is there, as the bus would not deliver earlier messages later.
        std::vector<std::string> args{"-q", db.path, "--speed", "0", "--wait", "60"};
        args.insert(args.end(), selection.begin(), selection.end());
        run_ok("bus-replay", args);
        EXPECT_EQ(finish(*mon), 0) << mon->output();
        std::vector<std::string> got;
        for (const auto& l : mon->lines()) {
            const auto j = nlohmann::json::parse(l);
            got.push_back(j.at("topic").get<std::string>() + "|" + j.at("source").get<std::string>() + "|" +
                          j.at("dest").get<std::string>() + "|" + j.at("kind").get<std::string>() + "|" +
                          j.at("correlation_id").get<std::string>() + "|" + j.at("note").get<std::string>() +
                          "|" + j.at("payload").get<std::string>());
        }
        return got;
    };
    // In recorded order; the selections below pick their expected rows from here by index.
    const std::vector<std::string> all{
        topic + "|a0|d|command|0|note 0|00ff", topic + "|a1|d|command|1|note 1|01ff",
        topic + "|a0|d|command|2|note 2|02ff", topic + "_t|a1|d|telemetry|||0001020304"};
    // Both topics are published from one participant: the order within each topic holds.
    auto got = replayed({}, 4);
    // Moves the messages of the first topic to the front and keeps the order inside both groups,
    // since the two topics may arrive interleaved. The bar belongs to the prefix: without it the
    // name of the second topic, which begins with the first, would match as well.
    std::stable_partition(got.begin(), got.end(),
                          [&](const std::string& s) { return s.rfind(topic + "|", 0) == 0; });
    EXPECT_EQ(got, all);
    EXPECT_EQ(replayed({"--source", "a0"}, 2), (std::vector<std::string>{all[0], all[2]}));
    EXPECT_EQ(replayed({"-T", topic + "_t"}, 1), std::vector<std::string>{all[3]});
}

// A selection that matches no row must give status 1 and a message, not a silent success.
TEST(BusReplay, NothingSelectedIsAnError) {
    TempDb db;
    {
        // A monitor that runs for a tenth of a second and ends by itself leaves a valid recording
        // for bus-replay to open, so the error comes from the selection and not from the file.
        auto mon = tool("bus-monitor", {"-q", "--record", db.path, "--duration", "0.1"});
        ASSERT_EQ(finish(*mon), 0) << mon->output();
    }
    auto p = tool("bus-replay", {"-q", db.path, "--wait", "0", "-T", "Nothing"});
    EXPECT_EQ(finish(*p), 1) << p->output();
    EXPECT_NE(p->output().find("nothing to replay"), std::string::npos) << p->output();
}

// A monitor whose standard output nobody reads (a pipe to a reader that never reads) holds
// back no one: a writer publishes far past its history of unacknowledged samples to it and to
// a reader that keeps up, which gets every message; at the end the monitor says how many
// lines it dropped.
TEST(MonitorOutput, AStalledOutputDropsAndCountsWhileTheBusGoesOn) {
    const std::string topic = testsupport::unique_name("Stall");
    // The shell becomes the monitor (exec), its output a FIFO whose reader never reads.
    const std::string fifo = "/tmp/" + testsupport::unique_name("stall") + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits for its other end, so `sleep` has to open it in the background while
    // the shell opens it for writing. `sleep` keeps the read end open: the monitor's writes fill
    // the pipe and then stall, instead of failing with a broken pipe.
    Process mon("/bin/sh", {"-c", "sleep 3600 < '" + fifo + "' & exec '" + program("bus-monitor") +
                                      "' --domain " + domain() + " -q -T " + topic + " > '" + fifo + "'"});
    testsupport::LogLines log;
    Varnel bus(testsupport::test_domain(), 3000, testsupport::unique_name("stall_writer"), log.handler());
    // Counted in the reader's callback while the test polls it, hence atomic. It is declared
    // before `reader`, so it outlives the subscription that refers to it.
    std::atomic<uint64_t> got{0};
    Varnel reader(testsupport::test_domain(), 3000, testsupport::unique_name("stall_reader"),
                  [](const std::string&) {});
    reader.create_sub(topic, [&got](auto&&...) { ++got; }, "", {});
    bus.create_pub(topic);
    // Both the monitor and `reader` must be matched before publishing, or the early messages would
    // miss one of them.
    ASSERT_TRUE(bus.wait_for_subscribers(topic, 2, kBusTimeout));
    // Three times the writer's limit of 10,000, so a reader that stopped acknowledging would be
    // felt long before the end.
    constexpr uint64_t kCount = 30000;
    const std::vector<uint8_t> payload(64, 0x5A);
    for (uint64_t i = 0; i < kCount; ++i) {
        bus.publish(topic, "s", "d", "command", payload.data(), payload.size(), "", "");
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return got.load() == kCount; }, kBusTimeout)) << got.load();
    // The monitor went on reading too: it is still matched, and ends when told.
    EXPECT_EQ(bus.matched_subscribers(topic), 2u);
    // After `exec` the process started as the shell is the monitor, so the signal goes to it and
    // not to `sleep`.
    mon.signal(SIGINT);
    EXPECT_EQ(mon.wait_exit(kBusTimeout), 128 + SIGINT) << mon.output();
    // Only after the monitor has exited: the signal goes to the whole group. `sleep` inherited the
    // shell's output, which therefore doesn't end until `sleep` is gone too.
    mon.signal_group(SIGKILL);  // the reader that never read
    mon.wait_for_output_end(kBusTimeout);
    ::unlink(fifo.c_str());
    // Standard output goes into the FIFO, so the notice has to come on standard error. The number
    // is left open because it depends on how much the pipe took before it was full.
    const auto notice = matching(mon, std::regex(R"(^… ([\d,]+) lines dropped: output too slow$)"));
    ASSERT_EQ(notice.size(), 1u) << mon.output();
}

}  // namespace
