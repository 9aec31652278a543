// Samples the bus client cannot or must not take: another type on its topic, and bytes that
// claim to be a varnel::Message but do not decode, written by a hand-built Fast DDS writer.
// The subscription drops and logs them and keeps delivering the valid messages around them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <fastdds/rtps/common/SerializedPayload.h>

#include "BytesType.h"
#include "Collector.h"
#include "Figure.h"
#include "Mutator.h"
#include "Payload.h"
#include "RawBus.h"
#include "TestSupport.h"
#include "Varnel.h"
#include "varnel_messagePubSubTypes.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kPayload = 40;

Bytes serialized(const std::string& correlation_id, uint64_t seq, const std::string& dest = "test_Service") {
    varnel::Message m;
    m.source("raw_writer");
    m.dest(dest);
    m.kind("command");
    m.correlation_id(correlation_id);
    m.payload(testsupport::numbered_payload(seq, kPayload));
    varnel::MessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t p(type.getSerializedSizeProvider(&m)());
    type.serialize(&m, &p);
    return Bytes(p.data, p.data + p.length);
}

void put32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Damage that no decoder may accept; each keeps the type's name, so the reader matches.
struct Damage {
    const char* name;
    std::function<Bytes(Bytes)> apply;
};
const std::vector<Damage> kDamages = {
    {"encapsulation header only", [](Bytes b) { return Bytes(b.begin(), b.begin() + 4); }},
    {"unknown encapsulation kind", [](Bytes b) { return b[1] = 0x7e, b; }},
    {"cut inside the source name", [](Bytes b) { return b.resize(10), b; }},
    {"source length past the end", [](Bytes b) { return put32(b, 4, 0xfffffff0u), b; }},
    {"payload length past the end",
     [](Bytes b) { return put32(b, b.size() - kPayload - 4, 0x7fffffffu), b; }},
    // Eight, not one: the wire pads a sample to four bytes, and a zero pad byte would fill the gap.
    {"payload cut by eight bytes", [](Bytes b) { return b.resize(b.size() - 8), b; }},
};

struct Side {
    const char* name;
    const char* filter;
};
class BadSamples : public ::testing::TestWithParam<Side> {};

// The valid messages that arrived, by sequence number, checked byte for byte.
std::vector<uint64_t> valid_sequence(const std::vector<testsupport::Delivered>& got) {
    std::vector<uint64_t> seqs;
    for (const auto& r : got) {
        if (r.correlation_id.rfind("v", 0) == 0) {
            const uint64_t seq = std::stoull(r.correlation_id.substr(1));
            if (testsupport::payload_intact(r.payload, seq, kPayload)) {
                seqs.push_back(seq);
            }
        }
    }
    return seqs;
}

std::vector<uint64_t> iota(uint64_t n) {
    std::vector<uint64_t> v(n);
    for (uint64_t i = 0; i < n; ++i) {
        v[i] = i;
    }
    return v;
}

struct Bench {
    std::string topic = unique_name("Command");
    testsupport::LogLines log;
    testsupport::Collector inbox;
    Varnel bus{test_domain(), 3000, unique_name("reader_side"), log.handler()};
    rel::RawParticipant raw{test_domain(), unique_name("raw_side")};
    std::unique_ptr<rel::RawWriter> writer;
    Varnel::SubscriptionId sub = 0;

    explicit Bench(const std::string& filter,
                   const eprosima::fastdds::dds::DataWriterQos& qos = rel::reliable_writer_qos()) {
        sub = bus.create_sub(topic, inbox.handler(), filter, {});
        writer =
            std::make_unique<rel::RawWriter>(raw, topic, testsupport::bytes_type("varnel::Message"), qos);
    }
    ~Bench() { writer.reset(); }
    bool matched() { return writer->wait_matched(1, 30s) && bus.wait_for_publishers(sub, 1, 30s); }
    void write(Bytes b) { writer->write(&b); }
    // A last valid message: once it is in, everything written before it has been handled.
    bool finish() {
        write(serialized("end", 0));
        return inbox.wait_for_last("end", 60s);
    }
};

TEST_P(BadSamples, UndecodableSamplesAreDroppedAndLoggedWhileValidOnesArrive) {
    Bench b(GetParam().filter);
    ASSERT_TRUE(b.matched()) << b.log.all();
    constexpr int kRounds = 20;
    uint64_t seq = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& d : kDamages) {
            b.write(d.apply(serialized("bad", seq)));
            b.write(serialized("v" + std::to_string(seq), seq));
            ++seq;
        }
    }
    ASSERT_TRUE(b.finish()) << b.inbox.size() << " delivered";
    const auto got = b.inbox.got();
    EXPECT_EQ(got.size(), seq + 1) << "an undecodable sample was delivered";
    EXPECT_EQ(valid_sequence(got), iota(seq));
    // Every drop is told, most of them as a count: one line a second of this kind at most.
    const size_t bad = kRounds * kDamages.size();
    const std::string what =
        std::string(GetParam().filter).empty()
            ? "samples on '" + b.topic + "' that do not decode dropped"
            : "samples that do not decode dropped (filter \"" + std::string(GetParam().filter) + "\")";
    if (std::string(GetParam().filter).empty()) {
        EXPECT_EQ(b.bus.subscription_status(b.sub).undecodable, bad);
        // The lines are the subject here: each drop told, most of them in a count.
        EXPECT_TRUE(b.log.wait_for_with_held("does not decode", what, bad, 20s)) << b.log.all();
        EXPECT_EQ(b.log.count_with_held("does not decode", what), bad) << b.log.all();
        EXPECT_LE(b.log.count("does not decode"), 3u) << "not held back: " << b.log.all();
    }
    const size_t dropped = b.log.count_with_held("does not decode", what);
    rel::figure(std::string(GetParam().name) + ": " + std::to_string(kRounds * kDamages.size()) +
                " undecodable samples (" + std::to_string(kDamages.size()) + " kinds), " +
                std::to_string(dropped) + " logged as dropped, " + std::to_string(seq) +
                " valid messages delivered in order, 0 lost");
}

TEST_P(BadSamples, MutatedSamplesNeitherStopNorDisorderTheValidOnes) {
    Bench b(GetParam().filter);
    ASSERT_TRUE(b.matched()) << b.log.all();
    rel::Mutator mutator(7);
    constexpr uint64_t kMutants = 3000;
    for (uint64_t seq = 0; seq < kMutants; ++seq) {
        Bytes mutant;
        // An empty sample stops the stream of the writer that sent it (see RogueWriter below).
        while (mutant.empty()) {
            mutant = mutator.mutate(serialized("mutant", seq));
        }
        b.write(mutant);
        b.write(serialized("v" + std::to_string(seq), seq));
    }
    ASSERT_TRUE(b.finish()) << b.inbox.size() << " delivered";
    const auto got = b.inbox.got();
    EXPECT_EQ(valid_sequence(got), iota(kMutants));
    const size_t mutants_delivered = got.size() - 1 - kMutants;
    // Every sample is accounted for: delivered, or dropped and counted (the end marker came after
    // them all, so the count is complete).
    const size_t dropped = b.bus.subscription_status(b.sub).undecodable;
    if (std::string(GetParam().filter).empty()) {
        EXPECT_EQ(mutants_delivered + dropped, kMutants) << b.log.all();
    } else {
        for (const auto& r : got) {
            EXPECT_EQ(r.dest, "test_Service") << "a sample passed the filter with another destination";
        }
    }
    rel::figure(std::string(GetParam().name) + ": " + std::to_string(kMutants) +
                " mutated samples: " + std::to_string(mutants_delivered) + " still decoded, " +
                std::to_string(dropped) + " counted as undecodable; " + std::to_string(kMutants) +
                " valid messages delivered in order");
}

void PrintTo(const Side& s, std::ostream* os) {
    *os << s.name;
}

INSTANTIATE_TEST_SUITE_P(Readers, BadSamples,
                         ::testing::Values(Side{"unfiltered", ""}, Side{"filtered", "dest = 'test_Service'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer of another type on the same topic name never matches; the bus client's own
// traffic on that topic goes on as before.
TEST(ForeignType, AWriterOfAnotherTypeOnTheTopicMatchesNothingAndTrafficGoesOn) {
    const std::string topic = unique_name("Command");
    testsupport::Collector inbox;
    testsupport::PeerLog peers;
    Varnel bus(test_domain(), 3000, unique_name("node"), [](const std::string&) {});
    bus.watch_peers(peers.handler());
    const auto sub = bus.create_sub(topic, inbox.handler(), "dest = 'test_Service'", {});
    bus.create_pub(topic);

    rel::RawParticipant raw(test_domain(), unique_name("foreigner"));
    // The bytes are a perfectly good varnel::Message: only the type's name differs.
    rel::RawWriter foreign(raw, topic, testsupport::bytes_type("other::Command"));
    Varnel sender(test_domain(), 3000, unique_name("sender"), [](const std::string&) {});
    sender.create_pub(topic);
    ASSERT_TRUE(sender.wait_for_subscribers(topic, 1, 30s));
    // The bus client has seen both peers.
    ASSERT_TRUE(peers.wait_for(PeerEvent::Kind::ParticipantJoined, 2, 30s));

    constexpr uint64_t kForeign = 1000, kValid = 200;
    for (uint64_t i = 0; i < kForeign; ++i) {
        Bytes b = serialized("foreign", i);
        foreign.write(&b);
        if (i % 5 == 0) {
            const auto p = testsupport::numbered_payload(i / 5, kPayload);
            sender.publish(topic, "sender", "test_Service", "command", p.data(), p.size(),
                           "v" + std::to_string(i / 5), "");
        }
    }
    // A sentinel after the last foreign sample: a stray one that were taken would come first.
    const auto end = testsupport::numbered_payload(kValid, kPayload);
    sender.publish(topic, "sender", "test_Service", "command", end.data(), end.size(), "end", "");
    ASSERT_TRUE(inbox.wait_for_id("end", 60s)) << inbox.size();
    const auto got = inbox.got_before("end");
    EXPECT_EQ(got.size(), kValid);
    EXPECT_EQ(valid_sequence(got), iota(kValid));
    EXPECT_EQ(foreign.matched(), 0);
    // Two publishers match: the bus client's own and the sender's; never the foreign one.
    EXPECT_EQ(bus.matched_publishers(sub), 2u);
    rel::figure(std::to_string(kForeign) + " samples of another type on the topic: 0 matched, 0 delivered; " +
                std::to_string(kValid) + " of " + std::to_string(kValid) + " valid messages delivered");
}

}  // namespace

namespace {

// A writer whose sample serialises to no bytes at all: Fast DDS 2.9 then never gets that
// writer's stream past the empty sample (its reliable history fills), but other writers'
// messages keep reaching the subscription.
TEST(RogueWriter, AnEmptySampleHoldsUpOnlyTheWriterThatSentIt) {
    // With the bus's reusable payloads Fast DDS refuses to write an empty sample at all; a
    // rogue program's writer with Fast DDS's default memory mode sends one. The writer is made
    // so from the start: a second writer in its place could write before the reader matched it
    // (the first one still counted), and a volatile reader never gets what came before.
    auto qos = rel::reliable_writer_qos();
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
    Bench b("", qos);
    ASSERT_TRUE(b.matched()) << b.log.all();
    b.write(serialized("v0", 0));
    b.write(Bytes{});
    b.write(serialized("after empty", 1));

    Varnel sender(test_domain(), 3000, unique_name("sender"), [](const std::string&) {});
    sender.create_pub(b.topic);
    ASSERT_TRUE(sender.wait_for_subscribers(b.topic, 1, 30s));
    constexpr uint64_t kValid = 500;
    for (uint64_t seq = 1; seq <= kValid; ++seq) {
        const auto p = testsupport::numbered_payload(seq, kPayload);
        sender.publish(b.topic, "sender", "test_Service", "command", p.data(), p.size(),
                       "v" + std::to_string(seq), "");
    }
    ASSERT_TRUE(b.inbox.wait_for_last("v" + std::to_string(kValid), 60s)) << b.inbox.size();
    const auto seqs = valid_sequence(b.inbox.got());
    EXPECT_EQ(seqs, iota(kValid + 1));
    size_t after_empty = 0;
    for (const auto& r : b.inbox.got()) {
        after_empty += r.correlation_id == "after empty";
    }
    rel::figure("an empty sample from one writer; " + std::to_string(kValid) + " of " +
                std::to_string(kValid) +
                " messages of another writer delivered; the rogue writer's next sample " +
                (after_empty != 0 ? "delivered" : "held up"));
}

}  // namespace
