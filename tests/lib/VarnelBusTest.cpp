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

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "BytesType.h"
#include "Collector.h"
#include "endpoints/Qos.h"
#include "participant/ParticipantSetup.h"
#include "TestSupport.h"
#include "Varnel.h"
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

// A handler that does not return until released: it counts the messages it was called with.
class Gate {
public:
    varnel::MessageHandler handler() {
        return [this](varnel::Message&&, const varnel::MessageInfo&) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++handled_;
            changed_.wait(lock, [&] { return released_; });
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    size_t handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    size_t handled_ = 0;
};

// Releases a Gate when it goes, before the subscriptions declared ahead of it (their
// destructors wait for a handler call in progress).
struct ReleaseAtEnd {
    Gate& gate;
    ~ReleaseAtEnd() { gate.release(); }
};

// A raw Fast DDS reader under the bus's type name that never takes a sample: once its history
// of `history` samples is full it acknowledges nothing more, so a writer's history fills behind it.
class NeverTakes {
public:
    NeverTakes(uint32_t domain, const std::string& topic, int32_t history) {
        namespace fdds = eprosima::fastdds::dds;
        const auto setup = varnel::participant_setup("never_takes", 3000, domain);
        participant_ = fdds::DomainParticipantFactory::get_instance()->create_participant(domain, setup.qos);
        if (participant_ == nullptr) {
            throw std::runtime_error("never_takes: Fast DDS refused the participant");
        }
        type_.register_type(participant_);
        fdds::Topic* t = participant_->create_topic(topic, "varnel::Message", fdds::TOPIC_QOS_DEFAULT);
        fdds::Subscriber* subscriber = participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        varnel::EndpointSettings settings;
        settings.history = history;
        if (t == nullptr || subscriber == nullptr ||
            subscriber->create_datareader(t, varnel::reader_qos(settings)) == nullptr) {
            throw std::runtime_error("never_takes: Fast DDS refused the topic or reader");
        }
    }
    ~NeverTakes() {
        participant_->delete_contained_entities();
        eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
    NeverTakes(const NeverTakes&) = delete;
    NeverTakes& operator=(const NeverTakes&) = delete;

private:
    eprosima::fastdds::dds::DomainParticipant* participant_ = nullptr;
    eprosima::fastdds::dds::TypeSupport type_ = testsupport::bytes_type("varnel::Message");
};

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
    EXPECT_EQ(s.history, static_cast<size_t>(varnel::EndpointSettings{}.history));
    EXPECT_EQ(s.stuck_after, std::chrono::milliseconds(varnel::kStuckHandlerMs));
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

// The history and the stuck time are taken at their limits and refused past them, naming the
// option; the Varnel's own create_sub checks them alike.
TEST(BusOptions, HistoryAndStuckTimePastTheirLimitsAreRefused) {
    using Options = varnel::SubscriptionOptions;
    struct Case {
        size_t history;
        std::chrono::milliseconds stuck_after;
        const char* refused;  // the option the error names; nullptr when taken
    };
    const Case cases[] = {
        {Options::kMinHistory, Options::kDefaultStuckAfter, nullptr},
        {Options::kMaxHistory, Options::kDefaultStuckAfter, nullptr},
        {Options::kDefaultHistory, 1ms, nullptr},
        {Options::kDefaultHistory, Options::kMaxStuckAfter, nullptr},
        {0, Options::kDefaultStuckAfter, "history"},
        {Options::kMinHistory - 1, Options::kDefaultStuckAfter, "history"},
        {Options::kMaxHistory + 1, Options::kDefaultStuckAfter, "history"},
        {Options::kDefaultHistory, 0ms, "stuck_after"},
        {Options::kDefaultHistory, -5ms, "stuck_after"},
        {Options::kDefaultHistory, 2000ms, "stuck_after"},
    };
    varnel::Participant p(test_domain(), unique_name("limits"));
    const std::string topic = unique_name("T");
    for (const Case& c : cases) {
        Options o;
        o.history = c.history;
        o.stuck_after = c.stuck_after;
        const std::string label = "history " + std::to_string(c.history) + ", stuck_after " +
                                  std::to_string(c.stuck_after.count()) + " ms";
        for (bool through_varnel : {false, true}) {
            try {
                if (through_varnel) {
                    p.varnel().close_sub(p.varnel().create_sub(
                        topic,
                        [](std::string, std::string, std::string, std::string, std::string,
                           std::vector<uint8_t>&, const varnel::MessageInfo&) {},
                        o));
                } else {
                    p.create_subscription(
                        topic, [](varnel::Message&&, const varnel::MessageInfo&) {}, o);
                }
                EXPECT_EQ(c.refused, nullptr) << label << " was taken";
            } catch (const varnel::Error& e) {
                ASSERT_NE(c.refused, nullptr) << label << ": " << e.what();
                EXPECT_EQ(e.kind(), varnel::Error::Kind::InvalidArgument) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
            }
        }
    }
}

// The RTPS-layer reader keeps no history: given a history or stuck time of its own, the log
// says they do not apply (the line is the subject here), and only then.
TEST(BusOptions, RtpsReaderSaysTheHistoryAndStuckTimeDoNotApply) {
    struct Case {
        varnel::ReaderKind reader;
        size_t history;
        std::chrono::milliseconds stuck_after;
        size_t told;
    };
    using Options = varnel::SubscriptionOptions;
    const Case cases[] = {
        {varnel::ReaderKind::Rtps, Options::kMinHistory, Options::kDefaultStuckAfter, 1},
        {varnel::ReaderKind::Rtps, Options::kDefaultHistory, 10ms, 1},
        {varnel::ReaderKind::Rtps, Options::kDefaultHistory, Options::kDefaultStuckAfter, 0},
        {varnel::ReaderKind::DataReader, Options::kMinHistory, 10ms, 0},
    };
    for (const Case& c : cases) {
        testsupport::LogLines log;
        varnel::ParticipantOptions po;
        po.log = log.handler();
        varnel::Participant p(test_domain(), unique_name("rtps_options"), po);
        Options o;
        o.reader = c.reader;
        o.history = c.history;
        o.stuck_after = c.stuck_after;
        varnel::Subscription sub = p.create_subscription(
            unique_name("T"), [](varnel::Message&&, const varnel::MessageInfo&) {}, o);
        // Said before create_subscription returns, as the Varnel's own lines about a call are.
        EXPECT_EQ(log.count("do not apply"), c.told)
            << "history " << c.history << ", stuck_after " << c.stuck_after.count() << " ms";
    }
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

// A subscription's handle counts what its stuck handler cost it: with the smallest history, a
// handler that does not return has the oldest samples dropped, and what it handles once
// released plus what its status counts as dropped is everything. Beside it, one with the
// default history and the same stuck handler holds the whole burst and drops nothing. Neither
// makes the writer give up on it.
TEST_F(BusPair, StuckHandlersDropsAreCountedInTheSubscriptionsStatusByItsHistory) {
    Gate small_gate, default_gate;
    varnel::SubscriptionOptions small;
    small.history = varnel::SubscriptionOptions::kMinHistory;
    small.stuck_after = 50ms;
    varnel::SubscriptionOptions usual;
    usual.stuck_after = 50ms;
    varnel::Subscription small_sub = receiver.create_subscription(topic, small_gate.handler(), small);
    varnel::Subscription default_sub = receiver.create_subscription(topic, default_gate.handler(), usual);
    ReleaseAtEnd release_small{small_gate}, release_default{default_gate};
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(2, 20s));

    // Past what the small history holds, short of what the default one does.
    constexpr size_t kMessages = 3 * varnel::SubscriptionOptions::kMinHistory;
    static_assert(kMessages + 1024 < varnel::SubscriptionOptions::kDefaultHistory);
    for (size_t i = 0; i < kMessages; ++i) {
        pub.publish(sentinel(std::to_string(i)));
    }
    ASSERT_TRUE(wait_until([&] { return small_sub.status().dropped_for_stuck_handler > 0; }, 30s))
        << "the small history's stuck handler dropped nothing";
    // Everything acknowledged: the small one by dropping, the default one by holding it all.
    ASSERT_TRUE(pub.wait_for_acknowledgements(30s)) << pub.acknowledged_subscribers() << " of 2";
    small_gate.release();
    default_gate.release();
    ASSERT_TRUE(wait_until([&] { return default_gate.handled() == kMessages; }, 30s))
        << default_gate.handled();
    ASSERT_TRUE(wait_until(
        [&] { return small_gate.handled() + small_sub.status().dropped_for_stuck_handler == kMessages; },
        30s))
        << small_gate.handled() << " handled, " << small_sub.status().dropped_for_stuck_handler << " dropped";
    EXPECT_GT(small_gate.handled(), 1u) << "it kept nothing for the handler";
    EXPECT_EQ(default_sub.status().dropped_for_stuck_handler, 0u);
    EXPECT_EQ(small_sub.status().lost, 0u);
    EXPECT_EQ(pub.status().give_ups, 0u) << "the writer gave up on a subscriber";
    EXPECT_EQ(receiver.status().refused_participants, 0u) << "an open bus refuses no one";

    small_sub.close();
    EXPECT_THROW(small_sub.status(), varnel::Error) << "a closed handle has no status";
}

// A publisher's handle counts its give-ups: a reader that never takes holds the writer's history
// full, the writer gives up on it after its stall age and names it, and the publishes go on.
TEST_F(BusPair, PublishersStatusCountsGiveUpsOnAReaderThatNeverTakesAndNamesIt) {
    NeverTakes stalled(test_domain(), topic, 100);
    varnel::Publisher pub = sender.create_publisher(topic);
    ASSERT_TRUE(pub.wait_for_subscribers(1, 20s));
    // The reader's history, then the writer's, then some: the last ones wait for the give-up.
    const int messages = 100 + varnel::EndpointSettings{}.writer_history + 100;
    for (int i = 0; i < messages; ++i) {
        ASSERT_NO_THROW(pub.publish(sentinel(std::to_string(i)))) << "publish " << i;
    }
    const varnel::PublisherStatus s = pub.status();
    EXPECT_GE(s.give_ups, 1u);
    EXPECT_GE(s.samples_given_up, 1u);
    ASSERT_EQ(s.laggards.size(), 1u);
    EXPECT_EQ(s.laggards.begin()->second.participant, "never_takes");
    EXPECT_GE(s.laggards.begin()->second.give_ups, 1u);

    varnel::Publisher closed;
    EXPECT_THROW(closed.status(), varnel::Error) << "a closed handle has no status";
}

}  // namespace
