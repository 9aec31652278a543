// What the bus client tells about the bus beside the messages: matched counts and their
// waits, the MessageInfo of each sample, and the discovery data in PeerEvents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Collector.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

using testsupport::PeerLog;

// Two clients on the same domain, each its own participant, so whatever one learns of the other
// has come through discovery. A test may reset either pointer early to make that participant leave
// and watch what the other is told.
class Status : public ::testing::Test {
protected:
    void SetUp() override {
        topic = unique_name("S");
        a_name = unique_name("a");
        b_name = unique_name("b");
        a = std::make_unique<Varnel>(test_domain(), 3000, a_name, nullptr);
        b = std::make_unique<Varnel>(test_domain(), 3000, b_name, nullptr);
    }
    std::string topic, a_name, b_name;
    std::unique_ptr<Varnel> a, b;
};

TEST_F(Status, MatchedCountsFollowSubscribersAndPublishersComingAndGoing) {
    a->create_pub(topic);
    EXPECT_EQ(a->matched_subscribers(topic), 0u);
    // With no subscription anywhere the wait has to run out its 50 ms and return false.
    EXPECT_FALSE(a->wait_for_subscribers(topic, 1, 50ms)) << "matched with nothing there";

    testsupport::Collector one, two;
    const auto first = b->create_sub(topic, one.handler(), "", {});
    // The filter plays no part in matching: this subscription accepts only dest 'x', yet it counts
    // in full, which is why the publisher is expected to reach 2.
    const auto second = b->create_sub(topic, two.handler(), "dest = 'x'", {});
    // Publisher counts on b are asked for by subscription id and not by topic, so two
    // subscriptions on one topic must have different ids.
    EXPECT_NE(first, second);
    // Each end learns of a match on its own, so a seeing 2 says nothing yet about b; the counts
    // are read only after all three waits have succeeded.
    ASSERT_TRUE(a->wait_for_subscribers(topic, 2, 20s)) << "now " << a->matched_subscribers(topic);
    ASSERT_TRUE(b->wait_for_publishers(first, 1, 20s));
    ASSERT_TRUE(b->wait_for_publishers(second, 1, 20s));
    EXPECT_EQ(a->matched_subscribers(topic), 2u);
    EXPECT_EQ(b->matched_publishers(first), 1u);
    // One more than exists: the wait must compare with the number asked for, not just notice that
    // something is matched.
    EXPECT_FALSE(a->wait_for_subscribers(topic, 3, 50ms));

    // A second writer on the topic, from a third participant: each subscription sees two.
    Varnel c(test_domain(), 3000, unique_name("c"), nullptr);
    c.create_pub(topic);
    ASSERT_TRUE(b->wait_for_publishers(first, 2, 20s)) << "now " << b->matched_publishers(first);
    // c arrived after both subscriptions were open and must still count the two of them.
    ASSERT_TRUE(c.wait_for_subscribers(topic, 2, 20s));

    // The subscribers leave: the counts go back to 0 (the participant says goodbye, no lease wait).
    b.reset();
    // The waits above are for counts that rise; a fall to 0 is polled instead.
    EXPECT_TRUE(wait_until([&] { return a->matched_subscribers(topic) == 0; }, 20s))
        << "still " << a->matched_subscribers(topic);
    EXPECT_TRUE(wait_until([&] { return c.matched_subscribers(topic) == 0; }, 20s));
}

// The endpoints' counters: all 0 on a healthy exchange, messages and all; asked of an
// endpoint that does not exist, NotOpened.
TEST_F(Status, EndpointCountersStayAtZeroWhileNothingGoesWrong) {
    a->create_pub(topic);
    testsupport::Collector got;
    const auto sub = b->create_sub(topic, got.handler(), "", {});
    ASSERT_TRUE(a->wait_for_subscribers(topic, 1, 20s));
    ASSERT_TRUE(b->wait_for_publishers(sub, 1, 20s));
    constexpr size_t kMessages = 200;
    const std::vector<uint8_t> payload(64, 0x5a);
    for (size_t i = 0; i < kMessages; ++i) {
        a->publish(topic, "a", "b", "k", payload.data(), payload.size(), std::to_string(i), "");
    }
    ASSERT_TRUE(got.wait_for(kMessages, 20s)) << got.size();
    const SubscriptionStatus s = b->subscription_status(sub);
    EXPECT_EQ(s.dropped_for_stuck_handler, 0u);
    EXPECT_EQ(s.reader_renewals, 0u);
    EXPECT_EQ(s.undecodable, 0u);
    EXPECT_EQ(s.lost, 0u);
    const PublisherStatus p = a->publisher_status(topic);
    EXPECT_EQ(p.give_ups, 0u);
    EXPECT_EQ(p.samples_given_up, 0u);
    EXPECT_TRUE(p.laggards.empty());
    EXPECT_EQ(a->participant_status().refused_participants, 0u) << "an open bus refuses no one";

    auto kind_of = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const VarnelError& e) {
            return e.kind();
        }
        return VarnelError::Kind::Refused;  // did not throw: not what is expected
    };
    EXPECT_EQ(kind_of([&] { b->subscription_status(sub + 1); }), VarnelError::Kind::NotOpened);
    EXPECT_EQ(kind_of([&] { b->subscription_status(0); }), VarnelError::Kind::NotOpened);
    EXPECT_EQ(kind_of([&] { b->publisher_status(topic); }), VarnelError::Kind::NotOpened);
}

TEST_F(Status, AWaiterWakesWhenTheMatchComes) {
    a->create_pub(topic);
    std::atomic<bool> matched{false};
    // The thread starts before any subscription exists, so it will normally be blocked when the
    // match comes. Should it be scheduled late it finds the match already made, and the test
    // passes either way.
    std::thread waiter([&] { matched = a->wait_for_subscribers(topic, 1, 30s); });
    testsupport::Collector got;
    b->create_sub(topic, got.handler(), "", {});
    // Join before reading the result, and before the locals that the thread captured by reference
    // go out of scope.
    waiter.join();
    EXPECT_TRUE(matched);
}

TEST_F(Status, MessageInfoNamesTheWriterAndNumbersItsSamples) {
    PeerLog peers;
    // Watching starts before a opens its publisher, so that the WriterFound event looked up
    // further down is among those recorded.
    b->watch_peers(peers.handler());
    std::mutex mutex;
    std::vector<MessageInfo> infos;
    std::vector<std::string> sources;
    const auto sub = b->create_sub(topic,
                                   [&](std::string source, std::string, std::string, std::string, std::string,
                                       std::vector<uint8_t>&, const MessageInfo& info) {
                                       // One lock covers both pushes, so infos[i] and sources[i]
                                       // describe the same sample even while the test thread
                                       // polls.
                                       std::lock_guard<std::mutex> lock(mutex);
                                       infos.push_back(info);
                                       sources.push_back(std::move(source));
                                   },
                                   "", {});
    a->create_pub(topic);
    ASSERT_TRUE(b->wait_for_publishers(sub, 1, 20s));
    // Both ends: the reader can see the match before the writer does, and a volatile
    // writer sends nothing to a reader it has not matched yet.
    ASSERT_TRUE(a->wait_for_subscribers(topic, 1, 20s));

    // Taken before the first publish, with its counterpart taken after the last arrival: every
    // source timestamp has to fall between the two.
    const auto before = std::chrono::system_clock::now();
    const uint8_t byte = 7;
    for (int i = 0; i < 5; ++i) {
        a->publish(topic, "src" + std::to_string(i), "d", "k", &byte, 1, "", "");
    }
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            // At least five ends the polling; the exact count is asserted later, where a duplicate
            // already delivered would show as a sixth entry.
            return infos.size() >= 5;
        },
        20s));
    const auto after = std::chrono::system_clock::now();
    auto ns = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };

    PeerEvent writer;
    // The discovery event supplies the GUID that the samples are compared with, so the two reports
    // of the same writer must agree.
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::WriterFound,
        [&](const PeerEvent& e) { return e.topic == topic && e.participant == a_name; }, writer));
    // The subscription is still open and its handler could run, so the lock is held for all the
    // reads below.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(infos.size(), 5u);
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& info = infos[i];
        EXPECT_EQ(sources[i], "src" + std::to_string(i));
        EXPECT_EQ(info.writer_guid, writer.guid);
        EXPECT_EQ(info.writer_guid_prefix, writer.guid_prefix);
        // rfind with position 0 can match only at the start, so 0 means "begins with". With the
        // prefix "P", "P|E" gives 0 and "xP|E" gives npos.
        EXPECT_EQ(info.writer_guid.rfind(info.writer_guid_prefix + "|", 0), 0u) << info.writer_guid;
        EXPECT_EQ(info.writer_participant, a_name);
        // Samples must arrive in publishing order without gaps: with the first at 1, the five run
        // from 1 to 5.
        EXPECT_EQ(info.sequence, infos[0].sequence + i) << "not the writer's numbering";
        // 1'000'000 ns is one millisecond of tolerance on each side of the bracket.
        EXPECT_GE(info.source_timestamp_ns, ns(before) - 1'000'000);
        EXPECT_LE(info.source_timestamp_ns, ns(after) + 1'000'000);
    }
    // This holds because the writer is new in this test and both ends were matched before the
    // first publish, so no earlier sample went unheard.
    EXPECT_EQ(infos[0].sequence, 1u) << "the writer's first sample";
}

TEST_F(Status, PeerEventsCarryGuidPrefixAndEndpointQos) {
    PeerLog peers;
    b->watch_peers(peers.handler());
    a->create_pub(topic);
    testsupport::Collector got;
    // Writer and reader both belong to a, so their events must carry the one prefix that its
    // participant event gives.
    a->create_sub(topic, got.handler(), "", {});

    PeerEvent joined, writer, reader;
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::ParticipantJoined, [&](const PeerEvent& e) { return e.participant == a_name; },
        joined));
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::WriterFound, [&](const PeerEvent& e) { return e.topic == topic; }, writer));
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::ReaderFound, [&](const PeerEvent& e) { return e.topic == topic; }, reader));

    EXPECT_FALSE(joined.guid_prefix.empty());
    // For a participant the GUID and the prefix are the same string; an endpoint's GUID continues
    // after the prefix.
    EXPECT_EQ(joined.guid_prefix, joined.guid);
    for (const PeerEvent* e : {&writer, &reader}) {
        SCOPED_TRACE(e->guid);
        EXPECT_EQ(e->guid_prefix, joined.guid_prefix);
        EXPECT_EQ(e->type_name, "varnel::Message");
        EXPECT_EQ(e->reliability, "reliable");
        EXPECT_EQ(e->durability, "volatile");
        EXPECT_EQ(e->data_representation, "XCDR1");
        EXPECT_EQ(e->mismatch, "");
    }

    // Leaving: the lost events keep what the endpoints were found with.
    a.reset();
    PeerEvent lost, left;
    // Selected by GUID, so the loss of some other writer on the domain cannot satisfy the check.
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::WriterLost, [&](const PeerEvent& e) { return e.guid == writer.guid; }, lost));
    EXPECT_EQ(lost.guid_prefix, joined.guid_prefix);
    EXPECT_EQ(lost.reliability, "reliable");
    // Found by prefix so that the name is left to be checked: it must still be known once the
    // participant has gone.
    ASSERT_TRUE(peers.find(
        PeerEvent::Kind::ParticipantLeft,
        [&](const PeerEvent& e) { return e.guid_prefix == joined.guid_prefix; }, left));
    EXPECT_EQ(left.participant, a_name);
}

TEST_F(Status, GenericAndTypedLambdasPickTheirOverload) {
    a->create_pub(topic);
    std::atomic<int> plain{0}, with_info{0};
    const auto p = b->create_sub(topic,
                                 [&](std::string, std::string, std::string, std::string, std::string,
                                     std::vector<uint8_t>&) { ++plain; },
                                 "", {});
    // Six of the parameters are generic, so the number of arguments has to decide: this lambda can
    // be called only with seven, the last a MessageInfo, while the one above takes six.
    const auto q =
        b->create_sub(topic,
                      [&](auto&&, auto&&, auto&&, auto&&, auto&&, auto&&, const MessageInfo& info) {
                          // Numbering starts at 1, so a MessageInfo left at zero would not be
                          // counted and the wait below would run out.
                          if (info.sequence > 0) {
                              ++with_info;
                          }
                      },
                      "", {});
    ASSERT_TRUE(a->wait_for_subscribers(topic, 2, 20s));
    // No data with size 0 is a valid empty payload. The single message has to reach both
    // subscriptions, once each.
    a->publish(topic, "s", "d", "k", nullptr, 0, "", "");
    EXPECT_TRUE(wait_until([&] { return plain == 1 && with_info == 1; }, 20s));
    EXPECT_EQ(b->matched_publishers(p), 1u);
    EXPECT_EQ(b->matched_publishers(q), 1u);
}

}  // namespace
