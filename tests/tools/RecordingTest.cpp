// Recording into SQLite and reading it back, without a bus: every field exact, the
// selections bus-replay offers, and the replay's timing.
#include <cmath>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Recorder.h"
#include "Recording.h"
#include "ReplaySchedule.h"
#include "SqliteFile.h"
#include "TestSupport.h"

namespace {

using bus_monitor::Received;
using bus_monitor::Recorder;
using testsupport::TempDb;

// Builds a message as the monitor would hand it to the recorder. The fields a test doesn't choose
// are fixed or follow from `ns` and `sequence`, so the expected values can be worked out again
// later.
Received row(int64_t ns, const std::string& topic, const std::string& source, std::vector<uint8_t> payload,
             uint64_t sequence) {
    Received m;
    // The cast is needed because the tick of `system_clock` differs between standard libraries.
    // The times used here are whole milliseconds, so nothing is lost even with a microsecond
    // clock.
    m.wall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    m.topic = topic;
    m.source = source;
    m.dest = "test_Service";
    m.kind = "command";
    // Odd numbers get an id and even ones an empty string: 5 gives `id-5`, 6 gives none. Both
    // forms go through the file.
    m.correlation_id = sequence % 2 ? "id-" + std::to_string(sequence) : "";
    m.note = "note 传感器 " + std::to_string(sequence);
    m.payload = std::move(payload);
    m.writer_guid = "01.0f.aa|0.0.1.3";
    m.writer_participant = "test_Services";
    m.sequence = sequence;
    // One microsecond before the receive time, so `source_time_ns - time_ns` is -1000 in every
    // row.
    m.source_timestamp_ns = ns - 1000;
    return m;
}

// The rows of `sql`, each ended by a newline.
std::string query(const std::string& path, const std::string& sql) {
    std::string out;
    for (const auto& row : testsupport::query_rows(path, sql)) {
        out += row + "\n";
    }
    return out;
}

// 2025-12-21T14:02:03Z in nanoseconds since the Unix epoch, the same moment as in the ISO cases of
// `ParseTime`.
const int64_t kStart = 1766325723000000000;

// Writes 2000 varied messages, keeps a copy of each, and compares the file with the copies: first
// a few values by SQL, then every row through `Recording`.
TEST(Recording, WhatIsRecordedReadsBackExactly) {
    TempDb file("rec");
    std::vector<Received> sent;
    {
        Recorder rec(file.path, {{"version", "0.1.0"}, {"domain", "7"}}, nullptr);
        for (uint64_t i = 1; i <= 2000; ++i) {
            // Lengths run from 0 to 299 bytes. Every seventh message is empty, and so is one whose
            // number is a multiple of 300: message 299 has 299 bytes, message 300 none, message
            // 301 none again as 301 is 7 times 43.
            std::vector<uint8_t> payload(i % 7 == 0 ? 0 : i % 300);
            for (size_t b = 0; b < payload.size(); ++b) {
                payload[b] = static_cast<uint8_t>(b * 7 + i);  // zeros and 0xFF among them
            }
            sent.push_back(row(kStart + static_cast<int64_t>(i) * 1000000, i % 3 ? "Command" : "Telemetry",
                               "test" + std::to_string(i % 10 + 1) + "_Service", payload, i));
            // `add` is given an rvalue, so it gets a copy to consume while the one in `sent` stays
            // whole for the comparison.
            Received copy = sent.back();
            ASSERT_TRUE(rec.add(std::move(copy)));
        }
        // Rows wait in memory before they are written, so the counters are read only after
        // `close`, when nothing is pending any more.
        rec.close();
        EXPECT_EQ(rec.recorded(), 2000u);
        EXPECT_EQ(rec.not_recorded(), 0u);
    }
    EXPECT_EQ(
        query(file.path,
              "SELECT value FROM meta WHERE key IN ('domain', 'messages', 'not_recorded') ORDER BY key"),
        "7\n2000\n0\n");
    // The GUID contains a bar itself: the five parts of the expected line are four columns. Row 5
    // is the fifth message added, so its sequence is 5.
    EXPECT_EQ(query(file.path,
                    "SELECT writer_guid, participant, sequence, source_time_ns - time_ns FROM messages "
                    "WHERE id = 5"),
              "01.0f.aa|0.0.1.3|test_Services|5|-1000\n");

    const bus_replay::Recording recording(file.path);
    // The start is the time of the first row, not of the recorder's creation. The loop above
    // starts at 1, so that is one millisecond after `kStart`.
    EXPECT_EQ(recording.start_ns(), kStart + 1000000);
    size_t i = 0;
    recording.for_each({}, [&](bus_replay::Row&& r) {
        // `at` throws if the file gives more rows than were sent; the check after the loop catches
        // too few. From here on `i` is already the message's number counted from 1, which the
        // expected time below relies on.
        const Received& s = sent.at(i++);
        EXPECT_EQ(r.time_ns, kStart + static_cast<int64_t>(i) * 1000000);
        EXPECT_EQ(r.topic, s.topic);
        EXPECT_EQ(r.source, s.source);
        EXPECT_EQ(r.dest, s.dest);
        EXPECT_EQ(r.kind, s.kind);
        EXPECT_EQ(r.correlation_id, s.correlation_id);
        EXPECT_EQ(r.note, s.note);
        EXPECT_EQ(r.payload, s.payload) << "row " << i;
        return true;
    });
    EXPECT_EQ(i, sent.size());
}

// A hundred messages, 100 ms apart. Topics alternate and sources change every two messages, so the
// four combinations of topic and source have 25 messages each.
TEST(Recording, SelectionsByTopicSourceAndTime) {
    TempDb file("sel");
    {
        Recorder rec(file.path, {}, nullptr);
        for (uint64_t i = 0; i < 100; ++i) {
            rec.add(row(kStart + static_cast<int64_t>(i) * 100000000, i % 2 ? "Telemetry" : "Command",
                        i % 4 < 2 ? "a" : "b", {static_cast<uint8_t>(i)}, i + 1));
        }
    }
    const bus_replay::Recording recording(file.path);
    // Counts the rows that `for_each` delivers and requires `summarize` to report the same number,
    // so every selection below checks both ways of reading.
    const auto count = [&](const bus_replay::Selection& s) {
        uint64_t n = 0;
        // The comma operator counts the row and then returns true.
        recording.for_each(s, [&n](bus_replay::Row&&) { return ++n, true; });
        EXPECT_EQ(recording.summarize(s).messages, n);
        return n;
    };
    EXPECT_EQ(count({}), 100u);
    // The fields of a selection are topics, sources, from and to. An empty one sets no limit,
    // several names in one list are alternatives, and different fields must all hold: Command and
    // source a leave numbers 0, 4, 8 and so on, 25 in all.
    EXPECT_EQ(count({{"Command"}, {}, {}, {}}), 50u);
    EXPECT_EQ(count({{"Command"}, {"a"}, {}, {}}), 25u);
    EXPECT_EQ(count({{}, {"a", "b"}, {}, {}}), 100u);
    // Seconds 2 to 3 of the recording, both ends included: messages 20 … 30.
    const int64_t start = recording.start_ns();
    const auto between =
        bus_replay::Selection{{}, {}, bus_replay::parse_time("2", start), bus_replay::parse_time("3", start)};
    // Message 20 lies exactly at 2 s and message 30 exactly at 3 s. Both count, which makes 11 and
    // not 10.
    EXPECT_EQ(count(between), 11u);
    const auto summary = recording.summarize(between);
    EXPECT_EQ(summary.first_ns, kStart + 2000000000);
    EXPECT_EQ(summary.last_ns, kStart + 3000000000);
    EXPECT_EQ(summary.topics, (std::vector<std::string>{"Command", "Telemetry"}));
    EXPECT_EQ(count({{"Nothing"}, {}, {}, {}}), 0u);
}

// The caller's pairs are stored as given, quotes included. The recorder adds the end time and the
// two counts itself, even when no message came.
TEST(Recording, ItsMetadataSaysWhatWasRecorded) {
    TempDb file("meta");
    {
        Recorder rec(file.path, {{"version", "0.1.0"}, {"command_line", "bus-monitor --record 'a b.db'"}},
                     nullptr);
    }
    EXPECT_EQ(query(file.path, "SELECT key FROM meta ORDER BY key"),
              "command_line\nend_time\nmessages\nnot_recorded\nversion\n");
    EXPECT_EQ(query(file.path, "SELECT value FROM meta WHERE key = 'command_line'"),
              "bus-monitor --record 'a b.db'\n");
    // In LIKE an underscore stands for exactly one character, so this fixes the form of the time,
    // with six digits of fraction, without knowing its value.
    EXPECT_EQ(
        query(file.path, "SELECT value LIKE '____-__-__T__:__:__.______Z' FROM meta WHERE key = 'end_time'"),
        "1\n");
}

// Rows wait in memory only up to a bound; past it they are counted and said, not kept.
TEST(Recording, WhatDoesNotFitIsCountedAndSaid) {
    TempDb file("full");
    std::vector<std::string> notices;
    {
        // The last argument is the bound, here so low that no row fits. `add` then returns false
        // each time, and the outcome doesn't depend on the speed of the disk. `notices` is
        // declared outside the block because the recorder calls back into it.
        Recorder rec(
            file.path, {}, [&notices](const std::string& t) { notices.push_back(t); }, 1);
        for (uint64_t i = 1; i <= 1234; ++i) {
            EXPECT_FALSE(rec.add(row(kStart, "Command", "s", {1, 2, 3}, i)));
        }
        rec.close();
        EXPECT_EQ(rec.not_recorded(), 1234u);
    }
    // One line for all 1,234 refused messages, not one for each. The file keeps the same number,
    // so a reader of the recording learns of the gap too.
    EXPECT_EQ(notices, std::vector<std::string>{"… 1,234 messages not recorded: the disk is too slow"});
    EXPECT_EQ(query(file.path, "SELECT value FROM meta WHERE key = 'not_recorded'"), "1234\n");
}

TEST(Recording, AFileThatExistsIsNotOverwritten) {
    TempDb file("exists");
    { Recorder rec(file.path, {}, nullptr); }
    // EXPECT_THROW checks only the type of the exception. The inner handler looks at the text and
    // throws it on, so both are tested.
    EXPECT_THROW(
        {
            try {
                Recorder again(file.path, {}, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("exists already"), std::string::npos) << e.what();
                throw;
            }
        },
        std::runtime_error);
}

TEST(Recording, AFileThatIsNotARecordingIsRefusedByName) {
    TempDb file("notrec");
    {
        FILE* f = std::fopen(file.path.c_str(), "w");
        std::fputs("not a database\n", f);
        std::fclose(f);
    }
    // The constructor itself must refuse the file, and the message must hold the path in quotes so
    // the user knows which file is meant. An exception of another type isn't caught here and fails
    // the test.
    try {
        bus_replay::Recording r(file.path);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("'" + file.path + "'"), std::string::npos) << e.what();
    }
}

// The start given to `parse_time` is 1000 s in nanoseconds, so the text `0` gives 1000000000000.
// No accepted case is negative, which leaves -1 free as the mark for a refusal.
struct TimeCase {
    std::string text;
    int64_t expected;  // from a start of 1000 s; -1: refused
};

class ParseTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ParseTime, SecondsFromTheStartOrIsoUtc) {
    const auto& c = GetParam();
    const int64_t start = 1000000000000;
    if (c.expected < 0) {
        EXPECT_THROW(bus_replay::parse_time(c.text, start), std::invalid_argument) << c.text;
    } else {
        EXPECT_EQ(bus_replay::parse_time(c.text, start), c.expected) << c.text;
    }
}

// Plain seconds are added to the start: 2.5 gives 1002500000000. ISO times are absolute and keep
// all nine digits, more than a double could hold at this size. Refused are values that are not
// finite, negative or too large for 64 bits, trailing characters, month 13, a dot without digits,
// and ISO times without the final Z.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTime,
                         ::testing::Values(TimeCase{"0", 1000000000000}, TimeCase{"2.5", 1002500000000},
                                           TimeCase{"2025-12-21T14:02:03Z", 1766325723000000000},
                                           TimeCase{"2025-12-21T14:02:03.123456789Z", 1766325723123456789},
                                           TimeCase{"nan", -1}, TimeCase{"inf", -1}, TimeCase{"-1", -1},
                                           TimeCase{"1e300", -1}, TimeCase{"soon", -1}, TimeCase{"2.5s", -1},
                                           TimeCase{"2025-12-21T14:02:03", -1},
                                           TimeCase{"2025-13-21T14:02:03Z", -1},
                                           TimeCase{"2025-12-21T14:02:03+01:00", -1},
                                           TimeCase{"2025-12-21T14:02:03.Z", -1}));

// `due` only calculates, so fixed time points serve and the test doesn't sleep. The clock starts
// at 50 s and the recording at 7 s, to show that only the distance from the first message counts.
TEST(ReplaySchedule, KeepsTheRecordedSpacingScaledBySpeed) {
    using Clock = bus_replay::ReplaySchedule::Clock;
    const auto t0 = Clock::time_point(std::chrono::seconds(50));
    const int64_t first = 7000000000;
    // Offset from t0 in µs (the schedule works in doubles: a nanosecond either way is no error).
    const auto offset_us = [t0](Clock::time_point t) {
        return std::llround(std::chrono::duration<double, std::micro>(t - t0).count());
    };
    const bus_replay::ReplaySchedule normal(1.0, t0, first);
    EXPECT_EQ(offset_us(normal.due(first)), 0);
    // Five nanoseconds before the first message, as can happen when times are slightly out of
    // order, still comes to 0 in whole microseconds.
    EXPECT_EQ(offset_us(normal.due(first - 5)), 0);
    EXPECT_EQ(offset_us(normal.due(first + 1500000000)), 1500000);
    const bus_replay::ReplaySchedule twice(2.0, t0, first);
    // The distance is divided by the speed: 1.5 s at double speed is due after 750,000 µs, and 1
    // ms at half speed, below, after 2,000 µs.
    EXPECT_EQ(offset_us(twice.due(first + 1500000000)), 750000);
    const bus_replay::ReplaySchedule slow(0.5, t0, first);
    EXPECT_EQ(offset_us(slow.due(first + 1000000)), 2000);
    const bus_replay::ReplaySchedule fast(0.0, t0, first);
    // Speed 0 is no divisor but means no waiting: even a message 999 s into the recording is due
    // at once.
    EXPECT_EQ(offset_us(fast.due(first + 999000000000)), 0);
}

}  // namespace
