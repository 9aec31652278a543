// 100,000 malformed, truncated and mutated RTPS datagrams straight at a bus client's UDP
// ports on 127.0.0.1. The seeds are real datagrams of this bus, so the mutations reach deep
// into the RTPS parser. Afterwards the receiver must still deliver, over UDP and shared memory.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "Collector.h"
#include "Datagrams.h"
#include "Figure.h"
#include "ParamName.h"
#include "Payload.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;

namespace {

constexpr uint64_t kDatagrams = 100000;

TEST(DatagramFuzz, AReceiverHitByBadDatagramsKeepsDeliveringOverUdpAndSharedMemory) {
    const std::string topic = unique_name("Command");
    const std::string target_name = unique_name("target");
    testsupport::LogLines log;
    testsupport::Collector inbox(false);
    testsupport::PeerLog peers;
    Varnel target(test_domain(), 3000, target_name, log.handler());
    target.watch_peers(peers.handler());
    target.create_sub(topic, inbox.handler(), "dest = 'test_Service'", {});

    const rel::Recording rec =
        rel::record_traffic(test_domain(), target_name, topic, "test3_Service", "test_Service", 40);
    ASSERT_EQ(rec.targets.size(), 1u);
    const auto ports = rec.targets[0].udp_ports;
    ASSERT_GE(ports.size(), 2u) << "metatraffic and user unicast ports";
    ASSERT_TRUE(inbox.wait_for(40, 30s));
    const size_t joined_before = peers.count(PeerEvent::Kind::ParticipantJoined);

    const rel::BlastCount sent = rel::blast(rec.datagrams, ports, kDatagrams, 2024, true);
    EXPECT_EQ(sent.send_errors, 0u);

    // Still delivering: a new writer over UDP only, and a bus client over shared memory.
    const size_t before = inbox.size();
    rel::RawParticipant checker(test_domain(), unique_name("checker"), {}, nullptr, true);
    rel::RawWriter writer(checker, topic, rel::message_type());
    ASSERT_TRUE(writer.wait_matched(1, 60s)) << "the receiver no longer matches new writers; its log:\n"
                                             << log.all().substr(0, 30000);
    constexpr int kAfter = 100;
    for (int i = 0; i < kAfter; ++i) {
        varnel::Message m;
        m.source("checker");
        m.dest("test_Service");
        m.correlation_id("udp" + std::to_string(i));
        writer.write(&m);
    }
    // Another process, so that no made-up participant can already hold its GUID prefix.
    testsupport::Process sender(
        testsupport::bin_dir() + "/test-peer",
        {"publish", "--domain", std::to_string(test_domain()), "--topic", topic, "--name",
         unique_name("sender"), "--count", std::to_string(kAfter), "--sizes", "8"});
    ASSERT_TRUE(inbox.wait_for(before + 2 * kAfter, 60s))
        << inbox.size() - before << " of " << 2 * kAfter << "; sender: " << sender.output();
    size_t udp = 0, shm = 0;
    for (const auto& r : inbox.got()) {
        udp += r.correlation_id.rfind("udp", 0) == 0;
        shm += r.source.rfind("sender", 0) == 0;
    }
    sender.signal(SIGTERM);
    EXPECT_EQ(sender.wait_exit(20s), 0) << sender.output();
    EXPECT_EQ(udp, static_cast<size_t>(kAfter));
    EXPECT_EQ(shm, static_cast<size_t>(kAfter));
    rel::figure(sent.text() + " from " + std::to_string(rec.datagrams.size()) + " recorded seeds to " +
                std::to_string(ports.size()) + " UDP ports; receiver alive, then delivered " +
                std::to_string(udp) + "/" + std::to_string(kAfter) + " over UDP and " + std::to_string(shm) +
                "/" + std::to_string(kAfter) + " over shared memory; " +
                std::to_string(peers.count(PeerEvent::Kind::ParticipantJoined) - joined_before) +
                " phantom peers announced");
}

}  // namespace

namespace {

// What the screen lets through of fragments: samples that Fast DDS cuts into fragments on UDP,
// from a writer over UDP only, arrive whole and exact.
TEST(DatagramFuzz, FragmentedSamplesOverUdpPassTheScreenWhole) {
    const std::string topic = unique_name("Command");
    testsupport::Collector inbox;
    Varnel target(test_domain(), 3000, unique_name("target"), nullptr);
    target.create_sub(topic, inbox.handler(), "", {});
    rel::RawParticipant peer(test_domain(), unique_name("peer"), {}, nullptr, true);
    rel::RawWriter writer(peer, topic, rel::message_type());
    ASSERT_TRUE(writer.wait_matched(1, 30s));
    const std::vector<size_t> sizes = {100, 64 * 1024, 300 * 1024, 4 * 1024 * 1024 + 7};
    for (size_t i = 0; i < sizes.size(); ++i) {
        varnel::Message m;
        m.correlation_id("m" + std::to_string(i));
        m.payload(testsupport::numbered_payload(i, sizes[i]));
        writer.write(&m);
    }
    ASSERT_TRUE(inbox.wait_for(sizes.size(), 60s)) << inbox.size() << " of " << sizes.size();
    const auto got = inbox.got();
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i].correlation_id, "m" + std::to_string(i));
        EXPECT_EQ(got[i].payload, testsupport::numbered_payload(i, sizes[i])) << sizes[i] << " bytes";
    }
}

// The single datagrams behind the faults the run above holds back, each against a receiver
// in a process of its own: it must stay up and keep delivering another peer's messages.
struct Poison {
    const char* name;
    using Make = std::vector<uint8_t> (*)(const std::array<uint8_t, 12>& prefix,
                                          const std::array<uint8_t, 4>& writer);
    Make make;
    Make then = nullptr;  // a second datagram after the first, when the fault takes two
};
void PrintTo(const Poison& p, std::ostream* os) {
    *os << p.name;
}

class PoisonDatagram : public ::testing::TestWithParam<Poison> {};

// Each case aborts or crashes (five) or stalls (two) a plain Fast DDS 2.9.1 receiver; the bus
// client screens its UDP input so that they do neither.
TEST_P(PoisonDatagram, OneDatagramNeitherKillsNorStallsTheReceiver) {
    const std::string topic = unique_name("Command");
    const std::string target_name = unique_name("target");
    testsupport::Process target(
        testsupport::bin_dir() + "/test-peer",
        {"receive", "--domain", std::to_string(test_domain()), "--topic", topic, "--name", target_name});
    ASSERT_TRUE(target.wait_for_text("subscribed", 30s)) << target.output();

    // A writer the receiver has matched, so that GAP and HEARTBEAT reach its reader.
    rel::DiscoveryLog discovery;
    rel::RawParticipant poisoner(test_domain(), unique_name("poisoner"), {}, &discovery, true);
    rel::RawWriter writer(poisoner, topic, rel::message_type());
    ASSERT_TRUE(writer.wait_matched(1, 30s));
    ASSERT_TRUE(testsupport::wait_until([&] { return discovery.named(target_name).size() == 1; }, 30s));
    varnel::Message before;
    before.dest("test_Service");
    before.correlation_id("before");
    writer.write(&before);
    ASSERT_TRUE(target.wait_for_text("got before", 30s)) << target.output();

    const auto participant_guid = poisoner.get()->guid();
    const auto writer_guid = writer.guid();
    std::array<uint8_t, 12> prefix;
    std::copy_n(participant_guid.guidPrefix.value, prefix.size(), prefix.begin());
    std::array<uint8_t, 4> writer_id;
    std::copy_n(writer_guid.entityId.value, writer_id.size(), writer_id.begin());
    const auto poison = GetParam().make(prefix, writer_id);
    const auto ports = discovery.named(target_name)[0].udp_ports;
    ASSERT_EQ(rel::send_to_ports(poison, ports), ports.size());
    if (GetParam().then != nullptr) {
        ASSERT_EQ(rel::send_to_ports(GetParam().then(prefix, writer_id), ports), ports.size());
    }

    constexpr int kAfter = 20;
    const std::string sender_name = unique_name("sender");
    testsupport::Process sender(testsupport::bin_dir() + "/test-peer",
                                {"publish", "--domain", std::to_string(test_domain()), "--topic", topic,
                                 "--name", sender_name, "--count", std::to_string(kAfter), "--sizes", "8"});
    const std::string last =
        "got " + std::to_string(kAfter - 1) + " from " + testsupport::to_hex(sender_name);
    // Waits for the last message, or for the receiver to die.
    const bool delivered =
        testsupport::wait_until(
            [&] { return !target.running() || target.wait_for_text(last, std::chrono::milliseconds(0)); },
            30s) &&
        target.wait_for_text(last, std::chrono::milliseconds(0));
    const bool alive = target.running();
    size_t got = 0;
    for (const auto& line : target.lines()) {
        got += line.find("from " + testsupport::to_hex(sender_name)) != std::string::npos;
    }
    rel::figure(std::string(GetParam().name) + " (" + std::to_string(poison.size()) + " bytes): receiver " +
                (alive ? "alive" : "died, status " + std::to_string(target.wait_exit(1s))) + ", delivered " +
                std::to_string(got) + "/" + std::to_string(kAfter) +
                " of another peer's messages afterwards");
    EXPECT_TRUE(alive) << target.output();
    EXPECT_TRUE(delivered) << target.output();
    sender.signal(SIGTERM);
    sender.wait_exit(10s);
    target.signal(SIGTERM);
    target.wait_exit(alive && delivered ? 10s : 1s);  // a stalled receiver is killed instead
}

INSTANTIATE_TEST_SUITE_P(
    KnownFastDdsFaults, PoisonDatagram,
    ::testing::Values(Poison{"statistics submessage not last",
                             [](const std::array<uint8_t, 12>& p, const std::array<uint8_t, 4>&) {
                                 return rel::misplaced_statistics_datagram(p);
                             }},
                      Poison{"DATA_FRAG with inline QoS and no payload",
                             [](const std::array<uint8_t, 12>& p, const std::array<uint8_t, 4>&) {
                                 return rel::bad_free_data_frag_datagram(p);
                             }},
                      Poison{"DATA_FRAG carrying less than it claims", &rel::short_last_data_frag_datagram},
                      Poison{"DATA_FRAG at odds with the sample's first", &rel::first_big_data_frag_datagram,
                             &rel::small_claim_data_frag_datagram},
                      Poison{"DATA_FRAG with the key flag after the sample's first",
                             &rel::first_of_two_data_frag_datagram, &rel::keyed_last_data_frag_datagram},
                      Poison{"GAP 2^40 ahead", &rel::far_ahead_gap_datagram},
                      Poison{"HEARTBEAT 2^40 ahead", &rel::far_ahead_heartbeat_datagram}),
    rel::ParamName());

}  // namespace

namespace {

// A steady stream of junk at a bus client's UDP ports, the way anyone on the host can send it:
// the client's log must stay readable (each kind of junk told about once a second, with a
// count), and it must go on sending and delivering over those very ports.
struct JunkCase {
    const char* name;
    rel::Junk kind;
};
void PrintTo(const JunkCase& c, std::ostream* os) {
    *os << c.name;
}

class JunkFlood : public ::testing::TestWithParam<JunkCase> {};

constexpr auto kJunkFor = 10s;
// Beside the lines of the ordinary start: a steady flood gives about one line a second per kind.
constexpr size_t kMostLinesForJunk = 40;

TEST_P(JunkFlood, TenSecondsOfJunkGiveAFewLinesAndTheClientGoesOnSendingAndDelivering) {
    const std::string in_topic = unique_name("Command");
    const std::string out_topic = unique_name("Report");
    const std::string target_name = unique_name("target");
    testsupport::LogLines log;
    testsupport::Collector inbox(false);
    auto target = std::make_unique<Varnel>(test_domain(), 3000, target_name, log.handler());
    target->create_pub(out_topic);
    target->create_sub(in_topic, inbox.handler(), "", {});

    // Peers over UDP only: one writes to the target, one reads what the target publishes (on a
    // participant without a listener, which would take the reader's data callbacks).
    rel::DiscoveryLog discovery;
    rel::RawParticipant peer(test_domain(), unique_name("peer"), {}, &discovery);
    rel::RawWriter writer(peer, in_topic, rel::message_type());
    rel::RawParticipant reading_peer(test_domain(), unique_name("reading_peer"));
    rel::MessageReader reader(reading_peer, out_topic);
    ASSERT_TRUE(writer.wait_matched(1, 30s));
    ASSERT_TRUE(target->wait_for_subscribers(out_topic, 1, 30s));
    ASSERT_TRUE(testsupport::wait_until([&] { return reader.matched() >= 1; }, 30s));
    ASSERT_TRUE(testsupport::wait_until([&] { return discovery.named(target_name).size() == 1; }, 30s));
    const auto ports = discovery.named(target_name)[0].udp_ports;
    ASSERT_GE(ports.size(), 2u) << "metatraffic and user unicast ports";
    // The ordinary start is over once a first message has gone each way.
    varnel::Message hello;
    hello.correlation_id("hello");
    writer.write(&hello);
    ASSERT_TRUE(inbox.wait_for_id("hello", 30s));
    target->publish(out_topic, "target", "peer", "hello", "h", 1, "hello", "");
    ASSERT_TRUE(reader.wait_for(1, 30s));
    const size_t lines_before = log.lines().size();

    rel::BlastCount sent;
    std::atomic<bool> blasting{true};
    std::thread blaster([&] {
        sent = rel::junk(GetParam().kind, ports, kJunkFor, 20270101);
        blasting = false;
    });
    // Both ways, one message each 20 ms while the junk goes in.
    size_t messages = 0;
    while (blasting) {
        varnel::Message m;
        m.correlation_id("in" + std::to_string(messages));
        writer.write(&m);
        target->publish(out_topic, "target", "peer", "report", "r", 1, "out" + std::to_string(messages), "");
        ++messages;
        std::this_thread::sleep_for(20ms);
    }
    blaster.join();
    const bool delivered = inbox.wait_for(1 + messages, 30s);
    const bool sent_out = reader.wait_for(1 + messages, 30s);
    // Closing the client tells what its last second held back.
    target.reset();
    const auto lines = log.lines();
    const size_t junk_lines = lines.size() - lines_before;
    std::string shown;
    for (size_t i = lines_before; i < lines.size() && shown.size() < 20000; ++i) {
        shown += lines[i] + "\n";
    }
    rel::figure(std::string(GetParam().name) + ": " + sent.text() + " in " +
                std::to_string(kJunkFor.count()) + " s; " + std::to_string(junk_lines) +
                " log lines meanwhile; delivered " + std::to_string(inbox.size() - 1) + "/" +
                std::to_string(messages) + ", sent " + std::to_string(reader.got().size() - 1) + "/" +
                std::to_string(messages));
    EXPECT_GT(sent.sent, 100000u);
    EXPECT_EQ(sent.send_errors, 0u);
    EXPECT_LE(junk_lines, kMostLinesForJunk) << shown;
    EXPECT_TRUE(delivered) << inbox.size() - 1 << " of " << messages;
    EXPECT_TRUE(sent_out) << reader.got().size() - 1 << " of " << messages;
}

INSTANTIATE_TEST_SUITE_P(Junk, JunkFlood,
                         ::testing::Values(JunkCase{"random bytes of random sizes", rel::Junk::RandomSizes},
                                           JunkCase{"random bytes behind an RTPS header",
                                                    rel::Junk::RandomBehindRtpsHeader}),
                         rel::ParamName());

}  // namespace
