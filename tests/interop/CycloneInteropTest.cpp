// A peer on Cyclone DDS, built from the same IDL, exchanges messages with Varnel over
// UDP on 127.0.0.1, both ways, with the SQL filter applied to what it sends.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "Collector.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

const std::map<std::string, std::string> kCycloneHostOnly = testsupport::cyclone_host_only();

std::string peer() {
    return testsupport::bin_dir() + "/cyclone_peer";
}

TEST(CycloneInterop, CycloneWriterReachesFilteredAndPlainVarnelReaders) {
    const std::string topic = unique_name("Command");
    Varnel node(test_domain(), 3000, unique_name("node"), [](const std::string&) {});
    testsupport::Collector mine, all;
    node.create_sub(topic, mine.handler(), "dest = 'test_Service'", {});
    node.create_sub(topic, all.handler(), "", {});
    Process cyclone(peer(), {"pub", std::to_string(test_domain()), topic, "10"}, kCycloneHostOnly);
    ASSERT_TRUE(all.wait_for(10, 30s)) << "got " << all.size() << "\n" << cyclone.output();
    EXPECT_EQ(cyclone.wait_exit(30s), 0) << cyclone.output();
    const auto got = mine.got();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].source, "cyclone_peer");
        EXPECT_EQ(got[i].dest, "test_Service");
        EXPECT_EQ(got[i].kind, "command");
        EXPECT_EQ(got[i].correlation_id, "c");
        EXPECT_EQ(got[i].note, "from cyclone");
        EXPECT_EQ(got[i].payload, (std::vector<uint8_t>{static_cast<uint8_t>(2 * i), 0xC5}));
    }
}

// Fast DDS 2.9.1 matches such a writer, and nothing ever comes: the bus says so at discovery.
// The peer opens a plain writer after it; the bus hears of the two in that order, so once the
// plain one is found and matched, the first has been matched too, and only one may count.
TEST(CycloneInterop, Xcdr2WriterIsReportedAsUnreadableAndNotCountedAsMatched) {
    const std::string topic = unique_name("Command");
    testsupport::LogLines log;
    Varnel node(test_domain(), 3000, unique_name("node"), log.handler());
    std::mutex mutex;
    std::vector<PeerEvent> writers;
    node.watch_peers([&](const PeerEvent& e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (e.kind == PeerEvent::Kind::WriterFound && e.topic == topic) {
            writers.push_back(e);
        }
    });
    const auto sub = node.create_sub(topic, [](auto&&...) {}, "", {});
    Process cyclone(peer(), {"xcdr2", std::to_string(test_domain()), topic, "60"}, kCycloneHostOnly);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return writers.size() >= 2;
        },
        30s))
        << cyclone.output();
    ASSERT_TRUE(node.wait_for_publishers(sub, 1, 30s)) << cyclone.output();
    EXPECT_EQ(node.matched_publishers(sub), 1u);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(writers[0].data_representation, "XCDR2");
    EXPECT_EQ(writers[0].mismatch, "writes XCDR2 only, which this bus cannot read");
    EXPECT_EQ(writers[1].data_representation, "XCDR1");
    EXPECT_EQ(writers[1].mismatch, "");
    // And the log says so once, at discovery.
    EXPECT_TRUE(log.wait_for("cannot be read: writes XCDR2 only, which this bus cannot read", 1, 10s))
        << [&] {
               std::string all;
               for (const auto& l : log.lines()) {
                   all += l + "\n";
               }
               return all;
           }();
}

TEST(CycloneInterop, VarnelWriterReachesCycloneReader) {
    const std::string topic = unique_name("Telemetry");
    testsupport::LogLines log;
    Varnel node(test_domain(), 3000, unique_name("node"), log.handler());
    node.create_pub(topic);
    Process cyclone(peer(), {"sub", std::to_string(test_domain()), topic, "3"}, kCycloneHostOnly);
    ASSERT_TRUE(node.wait_for_subscribers(topic, 1, 30s)) << cyclone.output();
    ASSERT_TRUE(cyclone.wait_for_text("ready", 30s)) << cyclone.output();
    // A volatile Cyclone reader starts at the first heartbeat it hears from a writer, and Fast DDS
    // heartbeats only while it has unacknowledged data: warm up until one message got through.
    bool warm = false;
    for (int i = 0; i < 100 && !warm; ++i) {
        node.publish(topic, "test_Service", "ground", "warmup", nullptr, 0, "", "");
        warm = cyclone.wait_for_text(" warmup ", 100ms);
    }
    ASSERT_TRUE(warm) << cyclone.output();
    const std::vector<std::vector<uint8_t>> payloads = {{}, {0x55, 0xAA, 0x55, 0xAA}, {0x00, 0x0A, 0xFF}};
    for (const auto& p : payloads) {
        node.publish(topic, "test_Service", "ground", "telemetry", p.data(), p.size(), "id7", "hello");
    }
    ASSERT_EQ(cyclone.wait_exit(30s), 0) << cyclone.output() << [&] {
        std::string all;
        for (const auto& l : log.lines()) {
            all += l + "\n";
        }
        return all;
    }();
    std::vector<std::string> got;
    for (const auto& l : cyclone.lines()) {
        if (l.rfind("GOT ", 0) == 0 && l.find(" warmup ") == std::string::npos) {
            got.push_back(l);
        }
    }
    const std::vector<std::string> expected = {
        "GOT test_Service ground telemetry id7 hello 0",
        "GOT test_Service ground telemetry id7 hello 4 55 AA 55 AA",
        "GOT test_Service ground telemetry id7 hello 3 00 0A FF",
    };
    EXPECT_EQ(got, expected);
}

}  // namespace
