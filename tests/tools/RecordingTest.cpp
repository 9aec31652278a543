// Recording into SQLite and reading it back, without a bus: every field exact, the
// selections bus-replay offers, and the replay's timing.
#include <climits>
#include <cmath>
#include <fstream>

#include <sys/stat.h>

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

Received row(int64_t ns, const std::string& topic, const std::string& source, std::vector<uint8_t> payload,
             uint64_t sequence) {
    Received m;
    m.wall = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    m.topic = topic;
    m.source = source;
    m.dest = "test_Service";
    m.kind = "command";
    m.correlation_id = sequence % 2 ? "id-" + std::to_string(sequence) : "";
    m.note = "note 传感器 " + std::to_string(sequence);
    m.payload = std::move(payload);
    m.info.writer_guid = "01.0f.aa|0.0.1.3";
    m.info.writer_participant = "test_Services";
    m.info.sequence = sequence;
    m.info.source_timestamp_ns = ns - 1000;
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

// A link planted where the recording goes, or where SQLite puts its side files: the
// recording is refused before anything is written, and the link's target stays as it was
// (a dangling one is not created).
struct PlantedCase {
    std::string name;
    std::string at;      // appended to the recording's path
    bool dangling;       // the link points at nothing (else at an existing file)
    std::string reason;  // part of the refusal
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
    *os << c.name;
}

class PlantedLink : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLink, IsRefusedAndItsTargetUntouched) {
    const auto& c = GetParam();
    TempDb file("planted");
    const std::string target = file.path + ".target";
    if (!c.dangling) {
        std::ofstream(target) << "not to be touched\n";
    }
    ASSERT_EQ(::symlink(target.c_str(), (file.path + c.at).c_str()), 0);
    const mode_t old_mask = ::umask(0);
    try {
        Recorder rec(file.path, {}, nullptr);
        ADD_FAILURE() << "recorded through a link at " << file.path + c.at;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    ::umask(old_mask);
    struct stat st {};
    if (c.dangling) {
        EXPECT_NE(::lstat(target.c_str(), &st), 0) << "the link's target was made";
    } else {
        std::ifstream in(target);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "not to be touched\n");
    }
    for (const char* side : {"", "-journal", "-wal", "-shm"}) {
        if (c.at != side) {
            EXPECT_NE(::lstat((file.path + side).c_str(), &st), 0) << file.path + side << " was made";
        }
    }
    ::unlink((file.path + c.at).c_str());
    ::unlink(target.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Links, PlantedLink,
    ::testing::Values(PlantedCase{"dangling_link_as_the_file", "", true, "a link of that name exists"},
                      PlantedCase{"link_to_a_file_as_the_file", "", false, "a link of that name exists"},
                      PlantedCase{"wal", "-wal", false, "-wal' exists already"},
                      PlantedCase{"dangling_wal", "-wal", true, "-wal' exists already"},
                      PlantedCase{"shm", "-shm", false, "-shm' exists already"},
                      PlantedCase{"journal", "-journal", true, "-journal' exists already"}),
    [](const auto& info) { return info.param.name; });

// Under umask 000 the recording and its side files are not writable by others; a link in
// the folder's part of the path is the user's choice and is followed.
TEST(Recording, ItsFilesAreNotWorldWritableWhateverTheUmask) {
    TempDb file("umask");
    const std::string folder_link = file.path + ".folder";
    ASSERT_EQ(::symlink("/tmp", folder_link.c_str()), 0);
    const std::string path = folder_link + file.path.substr(file.path.rfind('/'));
    const mode_t old_mask = ::umask(0);
    {
        Recorder rec(path, {{"version", "0.1.0"}}, nullptr);
        ASSERT_TRUE(rec.add(row(kStart, "Command", "s", {1, 2, 3}, 1)));
        // The side files exist while the recording is open.
        for (const char* side : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::lstat((file.path + side).c_str(), &st), 0) << side;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << side;
            EXPECT_EQ(st.st_mode & 0777, 0644u) << side;
        }
        rec.close();
        EXPECT_EQ(rec.recorded(), 1u);
    }
    ::umask(old_mask);
    ::unlink(folder_link.c_str());
    EXPECT_EQ(query(file.path, "SELECT COUNT(*) FROM messages"), "1\n");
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

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTime,
    ::testing::Values(
        TimeCase{"0", 1000000000000}, TimeCase{"2.5", 1002500000000},
        TimeCase{"2025-12-21T14:02:03Z", 1766325723000000000},
        TimeCase{"2025-12-21T14:02:03.123456789Z", 1766325723123456789}, TimeCase{"nan", -1},
        TimeCase{"inf", -1}, TimeCase{"-1", -1}, TimeCase{"1e300", -1}, TimeCase{"soon", -1},
        TimeCase{"2.5s", -1}, TimeCase{"2025-12-21T14:02:03", -1}, TimeCase{"2025-13-21T14:02:03Z", -1},
        TimeCase{"2025-12-21T14:02:03+01:00", -1}, TimeCase{"2025-12-21T14:02:03.Z", -1},
        // Dates that do not exist are not moved to the next month.
        TimeCase{"2027-02-30T00:00:00Z", -1}, TimeCase{"2027-02-29T00:00:00Z", -1},
        TimeCase{"2028-02-29T00:00:00Z", 1835395200000000000}, TimeCase{"2027-04-31T00:00:00Z", -1},
        TimeCase{"2027-00-10T00:00:00Z", -1}, TimeCase{"2027-01-00T00:00:00Z", -1},
        TimeCase{"2027-01-01T24:00:00Z", -1}, TimeCase{"2027-01-01T23:60:00Z", -1},
        TimeCase{"2027-01-01T23:59:60Z", -1}, TimeCase{"2027-1-01T00:00:00Z", -1},
        TimeCase{"+2027-01-01T00:00:00Z", -1}, TimeCase{"2027-01-01T 1:00:00Z", -1},
        // What 64-bit nanoseconds since 1970 hold, and no more.
        TimeCase{"1970-01-01T00:00:00Z", 0}, TimeCase{"1969-12-31T23:59:59Z", -1},
        TimeCase{"2262-04-11T23:47:16.854775807Z", INT64_MAX}, TimeCase{"2262-04-11T23:47:16.854775808Z", -1},
        TimeCase{"2262-04-11T23:47:17Z", -1}, TimeCase{"9999-12-31T23:59:59Z", -1}));

// The reason names what is wrong with the time.
TEST(ParseTime, SaysWhyATimeIsRefused) {
    const auto why = [](const std::string& text) {
        try {
            bus_replay::parse_time(text, 0);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("taken");
    };
    EXPECT_EQ(why("2027-02-30T00:00:00Z"),
              "'2027-02-30T00:00:00Z' is not a time: February 2027 has no day 30");
    EXPECT_EQ(
        why("9999-12-31T23:59:59Z"),
        "'9999-12-31T23:59:59Z' is not a time: after 2262-04-11T23:47:16Z, the last time a recording can "
        "hold");
    EXPECT_EQ(why("1969-12-31T23:59:59Z"),
              "'1969-12-31T23:59:59Z' is not a time: before 1970-01-01T00:00:00Z, the first time a recording "
              "can hold");
}

// Seconds from a first message late in what a recording can hold reach its end, not past it.
TEST(ParseTime, SecondsFromALateStartStopAtTheLastTime) {
    EXPECT_EQ(bus_replay::parse_time("1e9", INT64_MAX - 5), INT64_MAX);
    EXPECT_EQ(bus_replay::parse_time("0", INT64_MAX), INT64_MAX);
    EXPECT_EQ(bus_replay::parse_time("1", INT64_MIN), INT64_MIN + 1000000000);
}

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

// Receive times at the ends of int64: their distance is positive and as large as it is
// (it once printed "(-1e-09 s as recorded)"), and the schedule stays in the future.
TEST(ReplaySchedule, ExtremeTimesDoNotOverflow) {
    EXPECT_DOUBLE_EQ(bus_replay::recorded_seconds(INT64_MIN, INT64_MAX), 18446744073.709551615);
    EXPECT_DOUBLE_EQ(bus_replay::recorded_seconds(-1500000000, 1500000000), 3.0);
    EXPECT_EQ(bus_replay::recorded_seconds(5, 5), 0.0);
    EXPECT_EQ(bus_replay::recorded_seconds(5, 4), 0.0);
    using Clock = bus_replay::ReplaySchedule::Clock;
    const auto t0 = Clock::now();
    for (const double speed : {1.0, 1e-300, 1e6}) {
        const bus_replay::ReplaySchedule schedule(speed, t0, INT64_MIN);
        EXPECT_GT(schedule.due(INT64_MAX), t0) << speed;
        EXPECT_GE(schedule.due(INT64_MAX), schedule.due(0)) << speed;
    }
}

}  // namespace
