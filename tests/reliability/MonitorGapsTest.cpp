// bus-monitor --stats counts, per writer, the samples missing by sequence number. The
// writer here keeps only its latest sample (KEEP_LAST 1) and its transport drops 30 % of
// the datagrams: what was lost on the wire and already replaced cannot be repaired, the
// writer announces it as a gap, and the monitor must count exactly those holes.
#include <unistd.h>
#include <csignal>
#include <regex>

#include <gtest/gtest.h>

#include "Figure.h"
#include "RawBus.h"
#include "SqliteFile.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {

using testsupport::query_rows;

TEST(MonitorGaps, ALossyWriterThatCannotRepairShowsItsGaps) {
    const uint32_t domain = testsupport::test_domain();
    const std::string topic = testsupport::unique_name("Gaps");
    const testsupport::TempDb file("gaps");
    const std::string& db = file.path;
    testsupport::Process mon(
        testsupport::bin_dir() + "/bus-monitor",
        {"--domain", std::to_string(domain), "-q", "--stats", "-T", topic, "--record", db});
    rel::RawParticipant raw(domain, testsupport::unique_name("lossy_writer"), rel::UdpShim{0.3, 20261221, 0});
    auto qos = rel::reliable_writer_qos();
    qos.history().kind = rel::dds::KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 1;
    qos.resource_limits().max_samples = 1;
    qos.resource_limits().max_samples_per_instance = 1;
    qos.resource_limits().allocated_samples = 1;
    rel::RawWriter writer(raw, topic, rel::message_type(), qos);
    ASSERT_TRUE(writer.wait_matched(1, 60s));
    constexpr int kCount = 2000;
    const auto write = [&writer](int i) {
        varnel::Message m;
        m.source("lossy");
        m.dest("test_Service");
        m.kind("command");
        m.payload(std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
        writer.write(&m);
    };
    // The first sample in before the burst: the monitor counts from the first it sees.
    write(0);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return query_rows(db, "SELECT COUNT(*) FROM messages") == std::vector<std::string>{"1"}; },
        120s))
        << mon.output();
    for (int i = 1; i < kCount; ++i) {
        write(i);
    }
    // Acknowledged: every sample either arrived or was announced as gone. The last one stays
    // in the writer's history until it is in, so it ends what the monitor gets.
    ASSERT_TRUE(writer.wait_acknowledged(120s));
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
            return query_rows(db, "SELECT MAX(sequence) FROM messages") == std::vector<std::string>{"2000"};
        },
        120s))
        << mon.output();
    mon.signal(SIGINT);
    ASSERT_EQ(mon.wait_exit(60s), 128 + SIGINT) << mon.output();
    mon.wait_for_output_end(60s);

    std::smatch m;
    const std::regex total(
        R"(^total  \S+  writer '[^']+' +(\d+) messages?  \d+ bytes  (\d+) missing in (\d+) gaps?  (\d+) out of order  .+$)");
    uint64_t received = 0, missing = 0, gaps = 0, out_of_order = 0;
    bool found = false;
    for (const auto& l : mon.lines()) {
        if (std::regex_match(l, m, total)) {
            found = true;
            received = std::stoull(m[1]);
            missing = std::stoull(m[2]);
            gaps = std::stoull(m[3]);
            out_of_order = std::stoull(m[4]);
        }
    }
    ASSERT_TRUE(found) << mon.output();
    EXPECT_GT(missing, 0u) << mon.output();
    EXPECT_GT(gaps, 0u);
    EXPECT_LE(gaps, missing);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(received + missing, static_cast<uint64_t>(kCount));
    // The recording holds the same: every received sample, and holes of exactly that size
    // between the first and the last.
    EXPECT_EQ(query_rows(db, "SELECT COUNT(*), MAX(sequence) - MIN(sequence) + 1 - COUNT(*) FROM messages"),
              std::vector<std::string>{std::to_string(received) + "|" + std::to_string(missing)});
    rel::figure(std::to_string(kCount) + " written through a 30 % lossy wire with KEEP_LAST 1, " +
                std::to_string(received) + " received, " + std::to_string(missing) + " missing in " +
                std::to_string(gaps) + " gaps, as the sequence numbers say");
}

}  // namespace
