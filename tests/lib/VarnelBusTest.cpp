// The Participant, its Message and its handles (VarnelBus.h) between two participants of one
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VarnelBus.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

// The messages one subscription got, in order, with their infos.
class Inbox {
public:
    varnel::MessageHandler handler() {
        return [this](varnel::Message&& m, const varnel::MessageInfo& info) {
            std::lock_guard<std::mutex> lock(mutex_);
            got_.push_back(std::move(m));
            infos_.push_back(info);
            cv_.notify_all();
        };
    }
    // Until a message with this correlation id is in.
    bool wait_for_id(const std::string& id, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& m : got_) {
                if (m.correlation_id == id) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<varnel::Message> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    std::vector<varnel::MessageInfo> infos() {
        std::lock_guard<std::mutex> lock(mutex_);
        return infos_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<varnel::Message> got_;
    std::vector<varnel::MessageInfo> infos_;
};

varnel::Message sentinel(const std::string& id) {
    varnel::Message m;
    m.correlation_id = id;
    return m;
}

class BusPair : public ::testing::Test {
protected:
    std::string topic = unique_name("T");
    varnel::Participant sender{test_domain(), unique_name("sender")};
    varnel::Participant receiver{test_domain(), unique_name("receiver")};
};

TEST(BusOptions, DefaultsAdmitEverythingWithTheUsualLease) {
    const varnel::SubscriptionOptions s;
    EXPECT_EQ(s.filter, "");
    EXPECT_TRUE(s.parameters.empty());
    EXPECT_EQ(s.reader, varnel::ReaderKind::DataReader);
    const varnel::ParticipantOptions p;
    EXPECT_EQ(p.lease, 3000ms);
    EXPECT_FALSE(p.log);
}

TEST(BusOptions, LeaseOutsideWhatTheQosTakesIsRefused) {
    for (const auto lease : {0ms, -1ms, 65536ms}) {
        varnel::ParticipantOptions o;
        o.lease = lease;
        try {
            varnel::Participant p(test_domain(), unique_name("lease"), o);
            ADD_FAILURE() << "a lease of " << lease.count() << " ms was taken";
        } catch (const varnel::Error& e) {
            EXPECT_EQ(e.kind(), varnel::Error::Kind::InvalidArgument) << e.what();
            EXPECT_NE(std::string(e.what()).find("lease"), std::string::npos) << e.what();
        }
    }
    varnel::ParticipantOptions longest;
    longest.lease = 65535ms;
    EXPECT_NO_THROW(varnel::Participant(test_domain(), unique_name("lease"), longest));
}

TEST(BusHandles, ClosedHandlesRefuseEveryCall) {
    varnel::Publisher pub;
    varnel::Subscription sub;
    EXPECT_FALSE(pub);
    EXPECT_FALSE(sub);
    EXPECT_THROW(pub.publish(sentinel("x")), varnel::Error);
    EXPECT_THROW(pub.matched_subscribers(), varnel::Error);
    EXPECT_THROW(sub.matched_publishers(), varnel::Error);
    pub.close();  // nothing
    sub.close();

    // Handles that outlive their participant are closed too.
    {
        varnel::Participant p(test_domain(), unique_name("gone"));
        pub = p.create_publisher(unique_name("T"));
        sub = p.create_subscription(unique_name("T"), [](varnel::Message&&, const varnel::MessageInfo&) {});
        EXPECT_TRUE(pub);
        EXPECT_TRUE(sub);
    }
    EXPECT_FALSE(pub);
    EXPECT_FALSE(sub);
    try {
        pub.publish(sentinel("x"));
        ADD_FAILURE() << "published through the handle of a participant that is gone";
    } catch (const varnel::Error& e) {
        EXPECT_EQ(e.kind(), varnel::Error::Kind::NotOpened) << e.what();
    }
}

TEST_F(BusPair, MessagesArriveFieldForFieldWithExactBytes) {
    std::vector<uint8_t> every_byte(256);
    for (size_t i = 0; i < every_byte.size(); ++i) {
        every_byte[i] = static_cast<uint8_t>(i);
    }
    std::vector<varnel::Message> sent = {
        {"src", "svc", "command", "c-1", "a note", every_byte},
        {"", "", "", "c-2", "", {}},
        {"s", "d", "k", "c-3", "n", std::vector<uint8_t>(100000, 0x00)},
        {"é\x01 \"q\"", "'x'", "k", "c-4", "tab\tinside", {0xFF, 0x00, 0xFF}},
    };
    Inbox inbox;
    varnel::Subscription sub = receiver.create_subscription(topic, inbox.handler());
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(1, 20s));
    ASSERT_TRUE(sub.wait_for_publishers(1, 20s));
    for (const auto& m : sent) {
        pub.publish(m);
    }
    ASSERT_TRUE(inbox.wait_for_id("c-4"));
    const auto got = inbox.got();
    ASSERT_EQ(got.size(), sent.size());
    const auto infos = inbox.infos();
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(got[i] == sent[i]) << "message " << i;
        EXPECT_EQ(got[i].payload.size(), sent[i].payload.size()) << "message " << i;
        EXPECT_EQ(infos[i].sequence, i + 1) << "message " << i;
        EXPECT_EQ(infos[i].writer_guid_prefix, infos[0].writer_guid_prefix);
    }
    EXPECT_TRUE(pub.wait_for_acknowledgements(20s));
}

TEST_F(BusPair, FilterOfTheOptionsSelects) {
    Inbox mine;
    varnel::SubscriptionOptions o;
    o.filter = "dest = %0";
    o.parameters = {"'me'"};
    varnel::Subscription sub = receiver.create_subscription(topic, mine.handler(), o);
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(1, 20s));
    for (const char* dest : {"other", "me", "", "me "}) {
        varnel::Message m;
        m.dest = dest;
        m.correlation_id = dest;
        pub.publish(m);
    }
    varnel::Message end = sentinel("end");
    end.dest = "me";
    pub.publish(end);
    ASSERT_TRUE(mine.wait_for_id("end"));
    const auto got = mine.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].correlation_id, "me");
}

TEST_F(BusPair, ClosedSubscriptionGetsNothingMoreAndIsUnmatched) {
    Inbox closing, staying;
    varnel::Subscription a = receiver.create_subscription(topic, closing.handler());
    varnel::Subscription b = receiver.create_subscription(topic, staying.handler());
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(2, 20s));
    pub.publish(sentinel("before"));
    ASSERT_TRUE(closing.wait_for_id("before"));

    a.close();
    EXPECT_FALSE(a);
    EXPECT_THROW(a.matched_publishers(), varnel::Error);
    EXPECT_TRUE(wait_until([&] { return pub.matched_subscribers() == 1; }, 20s))
        << "the closed subscription's reader is still matched";
    for (int i = 0; i < 10; ++i) {
        pub.publish(sentinel("after-" + std::to_string(i)));
    }
    pub.publish(sentinel("end"));
    ASSERT_TRUE(staying.wait_for_id("end"));
    EXPECT_EQ(closing.got().size(), 1u);
    EXPECT_EQ(staying.got().size(), 12u);
}

TEST_F(BusPair, WriterClosesWithTheLastHandleOnItsTopic) {
    Inbox inbox;
    varnel::Subscription sub = receiver.create_subscription(topic, inbox.handler());
    std::optional<varnel::Publisher> first = sender.create_publisher(topic);
    varnel::Publisher second = sender.create_publisher(topic);
    ASSERT_TRUE(sub.wait_for_publishers(1, 20s));
    EXPECT_EQ(sub.matched_publishers(), 1u) << "two handles on one topic are one writer";

    first.reset();
    second.publish(sentinel("shared"));  // the writer is still there
    ASSERT_TRUE(inbox.wait_for_id("shared"));
    EXPECT_EQ(sub.matched_publishers(), 1u);

    varnel::Publisher moved = std::move(second);
    EXPECT_FALSE(second);
    EXPECT_TRUE(moved);
    moved = varnel::Publisher();
    EXPECT_TRUE(wait_until([&] { return sub.matched_publishers() == 0; }, 20s))
        << "the writer stayed after its last handle closed";
    EXPECT_THROW(sender.publish(topic, sentinel("x")), varnel::Error);
}

TEST_F(BusPair, SubscriptionDestroyedInItsOwnHandlerStopsAtOnce) {
    Inbox witness;
    std::atomic<int> calls{0};
    std::optional<varnel::Subscription> self;
    std::mutex self_mutex;
    {
        std::lock_guard<std::mutex> lock(self_mutex);
        self = receiver.create_subscription(topic, [&](varnel::Message&&, const varnel::MessageInfo&) {
            ++calls;
            std::lock_guard<std::mutex> lock(self_mutex);
            self.reset();
        });
    }
    varnel::Subscription other = receiver.create_subscription(topic, witness.handler());
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(2, 20s));
    for (int i = 0; i < 5; ++i) {
        pub.publish(sentinel(std::to_string(i)));
    }
    ASSERT_TRUE(witness.wait_for_id("4"));
    // Its own thread may come to the first message after the witness has had them all.
    ASSERT_TRUE(wait_until([&] { return calls.load() >= 1; }, 20s));
    EXPECT_EQ(calls.load(), 1);

    EXPECT_EQ(pub.matched_subscribers(), 2u) << "its reader goes later, not from its own handler";

    // Its reader goes at the next subscription opened or closed outside a handler.
    other.close();
    EXPECT_TRUE(wait_until([&] { return pub.matched_subscribers() == 0; }, 20s))
        << "matched: " << pub.matched_subscribers();
    EXPECT_EQ(calls.load(), 1);
}

// Both kinds of reader behave alike behind a Subscription handle: delivery with its info, a
// "field = %0" filter, matched counts, and closing from outside and from its own handler.
class VarnelBusByReader : public BusPair, public ::testing::WithParamInterface<varnel::ReaderKind> {
protected:
    varnel::SubscriptionOptions options(std::string filter = "", std::vector<std::string> params = {}) {
        varnel::SubscriptionOptions o;
        o.filter = std::move(filter);
        o.parameters = std::move(params);
        o.reader = GetParam();
        return o;
    }
};

TEST_P(VarnelBusByReader, DeliversFilteredAndCountsItsPublishers) {
    Inbox mine;
    varnel::Subscription sub =
        receiver.create_subscription(topic, mine.handler(), options("dest = %0", {"'me'"}));
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(1, 20s));
    ASSERT_TRUE(sub.wait_for_publishers(1, 20s));
    EXPECT_EQ(sub.matched_publishers(), 1u);
    for (const char* dest : {"other", "me", ""}) {
        varnel::Message m;
        m.dest = dest;
        m.correlation_id = dest;
        m.payload = {0, 1, 2};
        pub.publish(m);
    }
    varnel::Message end = sentinel("end");
    end.dest = "me";
    pub.publish(end);
    ASSERT_TRUE(mine.wait_for_id("end"));
    const auto got = mine.got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].correlation_id, "me");
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(mine.infos()[0].sequence, 2u);
}

TEST_P(VarnelBusByReader, ClosedFromOutsideGetsNothingMoreAndIsUnmatched) {
    Inbox closing, staying;
    varnel::Subscription a = receiver.create_subscription(topic, closing.handler(), options());
    varnel::Subscription b = receiver.create_subscription(topic, staying.handler());
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(2, 20s));
    pub.publish(sentinel("before"));
    ASSERT_TRUE(closing.wait_for_id("before"));

    a.close();
    EXPECT_THROW(a.matched_publishers(), varnel::Error);
    EXPECT_TRUE(wait_until([&] { return pub.matched_subscribers() == 1; }, 20s))
        << "the closed subscription's reader is still matched";
    for (int i = 0; i < 10; ++i) {
        pub.publish(sentinel("after-" + std::to_string(i)));
    }
    pub.publish(sentinel("end"));
    ASSERT_TRUE(staying.wait_for_id("end"));
    EXPECT_EQ(closing.got().size(), 1u);
}

TEST_P(VarnelBusByReader, ClosedInItsOwnHandlerStopsAtOnceAndItsReaderGoesLater) {
    Inbox witness;
    std::atomic<int> calls{0};
    std::optional<varnel::Subscription> self;
    std::mutex self_mutex;
    {
        std::lock_guard<std::mutex> lock(self_mutex);
        self = receiver.create_subscription(
            topic,
            [&](varnel::Message&&, const varnel::MessageInfo&) {
                ++calls;
                std::lock_guard<std::mutex> lock(self_mutex);
                self.reset();
            },
            options());
    }
    varnel::Subscription other = receiver.create_subscription(topic, witness.handler());
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(2, 20s));
    {
        // The reader's side matches on its own time (an RTPS reader lives in a participant of its own).
        std::lock_guard<std::mutex> lock(self_mutex);
        ASSERT_TRUE(self->wait_for_publishers(1, 20s));
    }
    ASSERT_TRUE(other.wait_for_publishers(1, 20s));
    for (int i = 0; i < 5; ++i) {
        pub.publish(sentinel(std::to_string(i)));
    }
    // The two readers take the samples on threads of their own: either may be first.
    ASSERT_TRUE(wait_until([&] { return calls.load() > 0; }, 20s));
    ASSERT_TRUE(witness.wait_for_id("4"));
    EXPECT_EQ(pub.matched_subscribers(), 2u) << "its reader goes later, not from its own handler";

    other.close();
    EXPECT_TRUE(wait_until([&] { return pub.matched_subscribers() == 0; }, 20s))
        << "matched: " << pub.matched_subscribers();
    EXPECT_EQ(calls.load(), 1) << "its reader is gone: the samples it still held were never handed on";
}

INSTANTIATE_TEST_SUITE_P(Readers, VarnelBusByReader,
                         ::testing::Values(varnel::ReaderKind::DataReader, varnel::ReaderKind::Rtps),
                         [](const auto& info) {
                             return std::string(info.param == varnel::ReaderKind::Rtps ? "Rtps"
                                                                                       : "DataReader");
                         });

// A handler that publishes through a handle while its Participant is being destroyed: the
// subscriptions close first, and the handle still reaches the writer until they have.
TEST_F(BusPair, HandlersPublishingThroughHandlesWhileTheParticipantLeaves) {
    const std::string echoes = unique_name("E");
    auto echoing = std::make_unique<varnel::Participant>(test_domain(), unique_name("echo"));
    varnel::Publisher echo = echoing->create_publisher(echoes);
    std::atomic<uint64_t> echoed{0};
    varnel::Subscription in =
        echoing->create_subscription(topic, [&](varnel::Message&& m, const varnel::MessageInfo&) {
            echo.publish(m);
            ++echoed;
        });
    Inbox back;
    varnel::Subscription back_in = sender.create_subscription(echoes, back.handler());
    varnel::Publisher out = sender.create_publisher(topic);
    ASSERT_TRUE(out.wait_for_subscribers(1, 20s));
    ASSERT_TRUE(echo.wait_for_subscribers(1, 20s));
    out.publish(sentinel("first"));
    ASSERT_TRUE(back.wait_for_id("first"));

    std::atomic<bool> sending{true};
    std::thread flood([&] {
        while (sending) {
            out.publish(sentinel("more"));
        }
    });
    EXPECT_TRUE(wait_until([&] { return echoed.load() > 10; }, 20s));
    echoing.reset();  // while the echoes go on
    sending = false;
    flood.join();
    EXPECT_FALSE(echo);
    EXPECT_FALSE(in);
    EXPECT_THROW(echo.publish(sentinel("late")), varnel::Error);
    EXPECT_TRUE(wait_until([&] { return out.matched_subscribers() == 0; }, 20s));
}

}  // namespace
