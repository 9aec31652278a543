// The bus client between two participants of one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "Collector.h"
#include "Payload.h"
#include "TestSupport.h"
#include "Varnel.h"

using namespace std::chrono_literals;
using testsupport::test_domain;
using testsupport::unique_name;
using testsupport::wait_until;

namespace {

// Fixture for two clients in one process: each test gets a fresh topic and its own sender and
// receiver on the test domain, so what one test sends cannot reach another's subscriptions. A test
// creates its subscriptions on the receiver first, then opens the publisher and waits for the
// match, and only then sends. The clients outlive the test body's locals, so a handler that refers
// to a local must have made its last use of it before the body returns.
class Pair : public ::testing::Test {
protected:
    void SetUp() override {
        topic = unique_name("T");
        sender = std::make_unique<Varnel>(test_domain(), 3000, unique_name("sender"), sender_log.handler());
        receiver =
            std::make_unique<Varnel>(test_domain(), 3000, unique_name("receiver"), receiver_log.handler());
    }
    // Opens the publisher and waits until it has matched `readers` subscriptions.
    void open_pub_and_match(size_t readers) {
        // The publisher has to be opened first: waiting on a topic without one raises NotOpened
        // instead of waiting. The count is that of the subscriptions the test made on this topic,
        // filtered ones included.
        sender->create_pub(topic);
        ASSERT_TRUE(sender->wait_for_subscribers(topic, readers, 20s)) << "the publisher never matched";
    }
    void send(const std::string& dest, const std::vector<uint8_t>& bytes, const std::string& source = "src",
              const std::string& correlation_id = "") {
        sender->publish(topic, source, dest, "command", bytes.data(), bytes.size(), correlation_id, "");
    }

    std::string topic;
    // Declared before the clients because members are destroyed in reverse order: the clients end
    // first, while the logs their handlers write to still exist.
    testsupport::LogLines sender_log, receiver_log;
    std::unique_ptr<Varnel> sender, receiver;
};

TEST_F(Pair, FilteredSubscriptionGetsOnlyItsDestinationAndPlainGetsAll) {
    testsupport::Collector filtered, by_param, all;
    receiver->create_sub(topic, filtered.handler(), "dest = 'test_Service'", {});
    // The parameter carries its own quotes, since it stands in for %0 as a literal: the filter
    // amounts to dest = 'other_Service'.
    receiver->create_sub(topic, by_param.handler(), "dest = %0", {"'other_Service'"});
    receiver->create_sub(topic, all.handler(), "", {});
    testsupport::Collector by_sql;  // an expression beyond "field = literal" goes to Fast DDS's SQL filter
    receiver->create_sub(topic, by_sql.handler(), "dest = 'x' OR (dest LIKE 'other%' AND source = 'src')",
                         {});
    open_pub_and_match(4);

    // Near misses are in here on purpose: another case, a trailing space and an empty destination
    // must not pass for 'test_Service'.
    const std::vector<std::string> dests = {
        "test_Service", "other_Service", "test_service", "test_Service ", "", "test_Service", "x"};
    for (size_t i = 0; i < dests.size(); ++i) {
        // The payload is the index in dests, which tells apart two messages with the same
        // destination: the two for 'test_Service' carry 0 and 5.
        send(dests[i], {static_cast<uint8_t>(i)});
    }
    // Sentinels that every filter lets through, after everything else: delivery is in
    // order, so once one is in, whatever was wrongly let through before it is in too.
    send("test_Service", {0xFF}, "src", "end");
    // The filters on 'other_Service' reject the first sentinel and need this one; by_sql takes it
    // through its LIKE branch, as the source is 'src'. The plain subscription receives both, so
    // its check looks at what came before the first.
    send("other_Service", {0xFF}, "src", "end");
    for (auto* c : {&filtered, &by_param, &all, &by_sql}) {
        ASSERT_TRUE(c->wait_for_id("end"));
    }

    auto f = filtered.got_before("end");
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].payload, std::vector<uint8_t>{0});
    EXPECT_EQ(f[1].payload, std::vector<uint8_t>{5});
    auto q = by_sql.got_before("end");
    // One message for each side of the OR: index 1 matches LIKE 'other%' with source 'src', index
    // 6 matches dest = 'x'. They come in the order sent, not in the order of the expression.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].dest, "other_Service");
    EXPECT_EQ(q[1].dest, "x");
    auto p = by_param.got_before("end");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].dest, "other_Service");
    auto a = all.got_before("end");
    ASSERT_EQ(a.size(), dests.size());
    for (size_t i = 0; i < dests.size(); ++i) {
        EXPECT_EQ(a[i].dest, dests[i]);
    }
}

TEST_F(Pair, EveryFieldAndPayloadByteArrivesExactly) {
    testsupport::Collector got;
    receiver->create_sub(topic, got.handler(), "", {});
    open_pub_and_match(1);
    // From an empty payload up to 1 MiB. The index also seeds the payload, so the expected bytes
    // can be built again below without keeping the sent ones.
    const std::vector<size_t> sizes = {0, 1, 4, 64 * 1024, 1024 * 1024};
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto bytes = testsupport::numbered_payload(i, sizes[i]);
        // Each varying field carries the index, so a field mixed up between two messages shows.
        // The note holds a three-byte UTF-8 character; the space after it also ends the hex
        // escape, which would otherwise swallow a following hex digit.
        sender->publish(topic, "src" + std::to_string(i), "dst", "kind" + std::to_string(i), bytes.data(),
                        bytes.size(), "corr-" + std::to_string(i), "note \xe4\xb8\xad " + std::to_string(i));
    }
    ASSERT_TRUE(got.wait_for(sizes.size()));
    auto g = got.got();
    ASSERT_EQ(g.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("payload of " + std::to_string(sizes[i]) + " bytes");
        EXPECT_EQ(g[i].source, "src" + std::to_string(i));
        EXPECT_EQ(g[i].dest, "dst");
        EXPECT_EQ(g[i].kind, "kind" + std::to_string(i));
        EXPECT_EQ(g[i].correlation_id, "corr-" + std::to_string(i));
        EXPECT_EQ(g[i].note, "note \xe4\xb8\xad " + std::to_string(i));
        EXPECT_EQ(g[i].payload, testsupport::numbered_payload(i, sizes[i]));
    }
}

TEST_F(Pair, BurstReachesASlowHandlerWholeAndInOrderWithoutOverlap) {
    constexpr uint32_t kBurst = 10000;
    // Shared with the handler: its last call is still finishing (the sleep, the
    // decrement) when the test sees the last number, and the fixture's receiver outlives
    // this body's locals.
    struct State {
        // inside counts the calls running now, max_inside the highest count seen so far. Both are
        // atomic because overlapping calls, the very thing being tested for, would change them at
        // the same time.
        std::atomic<int> inside{0}, max_inside{0};
        std::vector<uint32_t> order;
        std::mutex m;
    };
    const auto state = std::make_shared<State>();
    receiver->create_sub(
        topic,
        [state](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& p) {
            const int now = ++state->inside;
            int seen = state->max_inside.load();
            // Raises the maximum without a lock. A failed exchange reloads seen with the current
            // value, so the loop ends once this call's count is stored or another call has stored
            // one at least as high.
            while (now > seen && !state->max_inside.compare_exchange_weak(seen, now)) {
            }
            uint32_t n = 0;
            // Copied out rather than read through a cast pointer, because the payload's bytes need
            // not be aligned for a uint32_t. The sender passes the number's own four bytes, so no
            // byte order has to be converted.
            std::memcpy(&n, p.data(), sizeof n);
            {
                std::lock_guard<std::mutex> lock(state->m);
                state->order.push_back(n);
                // With 10000 messages this stalls 20 times, 400 ms in all. The lock is held
                // meanwhile, so the test cannot see the last number until the final stall is over.
                if (state->order.size() % 500 == 0) {
                    std::this_thread::sleep_for(20ms);  // a handler that stalls now and then
                }
            }
            // Outside the lock but before the decrement: a second call could get in here and would
            // raise inside to 2. With the sleep under the lock, the order vector would still be
            // guarded but there would be less room to catch an overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            --state->inside;
        },
        "", {});
    open_pub_and_match(1);
    for (uint32_t i = 0; i < kBurst; ++i) {
        sender->publish(topic, "src", "dst", "command", &i, sizeof i, "", "");
    }
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(state->m);
            return state->order.size() >= kBurst;
        },
        120s));
    std::lock_guard<std::mutex> lock(state->m);
    // The wait above accepts more than kBurst, so the exact count is checked here: a message
    // delivered twice by now fails the test.
    ASSERT_EQ(state->order.size(), kBurst);
    for (uint32_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(state->order[i], i) << "out of order at " << i;
    }
    EXPECT_EQ(state->max_inside.load(), 1);
}

TEST_F(Pair, HandlerExceptionIsLoggedAndDeliveryGoesOn) {
    testsupport::Collector after;
    std::atomic<int> calls{0};
    receiver->create_sub(
        topic,
        [&](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>& p) {
            ++calls;
            if (p.empty()) {
                // Thrown only for the empty payload, which is sent first, so the message after it
                // shows whether the subscription survived.
                throw std::runtime_error("empty payload rejected");
            }
        },
        "", {});
    receiver->create_sub(topic, after.handler(), "", {});
    open_pub_and_match(2);
    send("d", {});
    send("d", {1});
    ASSERT_TRUE(after.wait_for(2));
    // The line is the subject: the handler's exception reaches the log, with its message.
    ASSERT_TRUE(wait_until([&] { return receiver_log.count("empty payload rejected") == 1; }, 5s));
    // The other subscription getting both messages does not prove this. A count of 2 shows that
    // the handler that threw was itself called again.
    EXPECT_TRUE(wait_until([&] { return calls == 2; }, 5s));
}

TEST_F(Pair, LogHearsTheClientsOwnEvents) {
    testsupport::Collector got;
    receiver->create_sub(topic, got.handler(), "dest = 'a'", {});
    open_pub_and_match(1);
    // The match is seen by each side on its own: the sender having matched does not mean the
    // receiver has logged it yet.
    ASSERT_TRUE(wait_until([&] { return receiver_log.count("matched a publisher of '") == 1; }, 10s));
    const std::vector<std::string> expected = {"joined the bus as '",
                                               "subscription opened on '" + topic + "'", "peer '"};
    for (const auto& e : expected) {
        EXPECT_GE(receiver_log.count(e), 1u) << e;
    }
    EXPECT_EQ(sender_log.count("publisher opened on '" + topic + "'"), 1u);
    sender->create_pub(topic);  // again: nothing new opens
    EXPECT_EQ(sender_log.count("publisher opened on '" + topic + "'"), 1u);

    // Copied before the reset, since the name is needed to find the peer's line once the client is
    // gone.
    const std::string sender_name = sender->name();
    sender.reset();
    EXPECT_TRUE(wait_until([&] { return receiver_log.count("peer '" + sender_name + "' left") == 1; }, 10s));
    // Checked without a wait of its own, so it relies on the lost publisher being logged no later
    // than the peer's leaving.
    EXPECT_GE(receiver_log.count("lost a publisher of"), 1u);
}

// Fast DDS reports a bad filter through its log; none of it may reach stdout.
TEST_F(Pair, FastDdsTextGoesToTheSinkNotToStdout) {
    // Empties the stdio buffer into the real stdout first; text left in it would end up in the
    // capture file and count as printed by the client.
    std::fflush(stdout);
    char path[] = "/tmp/varnel-stdout-XXXXXX";
    int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    // Keeps a second descriptor for the real stdout, the only way back to it after the
    // redirection. The checks up to its restoration are EXPECTs, which do not leave the test
    // early.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(capture, STDOUT_FILENO);
    EXPECT_THROW(receiver->create_sub(topic, [](auto&&...) {}, "dest = = 'x'", {}), VarnelError);
    {
        // A whole life of a further client, from joining to leaving, falls within the capture as
        // well.
        Varnel third(test_domain(), 3000, unique_name("third"), [](const std::string&) {});
    }
    // Flushed while stdout still points at the file, so that buffered text is captured rather than
    // let out after the restoration.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::string printed;
    char buf[4096];
    ::lseek(capture, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(capture, buf, sizeof buf)) > 0;) {
        printed.append(buf, static_cast<size_t>(n));
    }
    ::close(capture);
    ::unlink(path);
    EXPECT_EQ(printed, "");
    // An empty stdout alone could mean that nothing was reported; this shows that the text was
    // produced and went to the log.
    EXPECT_GE(receiver_log.count("Fast DDS error"), 1u);
}

// One row of the error table: call must raise a VarnelError of the given kind whose text contains
// each part of message_has. A first part of "subscribe" has a second effect: the loop then also
// requires the topic in the text.
struct ErrorCase {
    const char* name;
    std::function<void(Varnel&, const std::string& topic)> call;
    std::vector<std::string> message_has;
    VarnelError::Kind kind;
};

TEST_F(Pair, ErrorsRaiseVarnelErrorNamingWhatFailedAndWhy) {
    uint8_t byte = 1;
    const std::vector<ErrorCase> cases = {
        {"filter that does not parse",
         [](Varnel& v, const std::string& t) { v.create_sub(t, [](auto&&...) {}, "dest = = 'x'", {}); },
         {"subscribe", "dest = = 'x'", "parse error"},
         VarnelError::Kind::InvalidArgument},
        {"filter on a field that does not exist",
         [](Varnel& v, const std::string& t) { v.create_sub(t, [](auto&&...) {}, "nosuch = 'x'", {}); },
         {"subscribe", "nosuch"},
         VarnelError::Kind::InvalidArgument},
        {"filter parameter missing",
         [](Varnel& v, const std::string& t) { v.create_sub(t, [](auto&&...) {}, "dest = %0", {}); },
         {"subscribe", "dest = %0"},
         VarnelError::Kind::InvalidArgument},
        {"parameters without a filter",
         [](Varnel& v, const std::string& t) { v.create_sub(t, [](auto&&...) {}, "", {"'x'"}); },
         {"subscribe", "without a filter"},
         VarnelError::Kind::InvalidArgument},
        {"empty handler",
         [](Varnel& v, const std::string& t) { v.create_sub(t, MessageHandler{}, "", {}); },
         {"subscribe", "handler"},
         VarnelError::Kind::InvalidArgument},
        {"empty handler with MessageInfo",
         [](Varnel& v, const std::string& t) { v.create_sub(t, MessageInfoHandler{}, "", {}); },
         {"subscribe", "handler"},
         VarnelError::Kind::InvalidArgument},
        {"publish on a topic never opened",
         [&](Varnel& v, const std::string&) { v.publish("NeverOpened", "s", "d", "k", &byte, 1, "", ""); },
         {"publish", "NeverOpened", "create_pub"},
         VarnelError::Kind::NotOpened},
        {"matched count of a topic never opened",
         [](Varnel& v, const std::string&) { v.matched_subscribers("NeverOpened"); },
         {"NeverOpened", "create_pub"},
         VarnelError::Kind::NotOpened},
        {"wait on a topic never opened",
         [](Varnel& v, const std::string&) { v.wait_for_subscribers("NeverOpened", 1, 1ms); },
         {"NeverOpened", "create_pub"},
         VarnelError::Kind::NotOpened},
        {"matched count of an unknown subscription",
         [](Varnel& v, const std::string&) { v.matched_publishers(12345); },
         {"subscription 12345"},
         VarnelError::Kind::NotOpened},
        {"wait on subscription 0",
         [](Varnel& v, const std::string&) { v.wait_for_publishers(0, 1, 1ms); },
         {"subscription 0"},
         VarnelError::Kind::NotOpened},
        {"null data with a size",
         [](Varnel& v, const std::string& t) {
             // Opened first, so that the error comes from the missing data and not from a topic
             // without a publisher.
             v.create_pub(t);
             v.publish(t, "s", "d", "k", nullptr, 4, "", "");
         },
         {"publish", "no data", "4 bytes"},
         VarnelError::Kind::InvalidArgument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The cases share one receiver, so each also runs on a client that has already been
            // through the errors before it.
            c.call(*receiver, topic);
            ADD_FAILURE() << "no error raised";
        } catch (const VarnelError& e) {
            const std::string what = e.what();
            EXPECT_EQ(e.kind(), c.kind) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << "more than one line: " << what;
            for (const auto& part : c.message_has) {
                EXPECT_NE(what.find(part), std::string::npos) << "'" << part << "' missing in: " << what;
            }
            if (c.message_has.size() > 1 && c.message_has[0] == "subscribe") {
                EXPECT_NE(what.find(topic), std::string::npos) << "topic missing in: " << what;
            }
        }
    }
    // Publishing without data and size 0 is a valid empty message.
    receiver->create_pub(topic);
    // The same null pointer as in the last case, with size 0 instead of 4: the size decides
    // whether missing data is an error.
    EXPECT_NO_THROW(receiver->publish(topic, "s", "d", "k", nullptr, 0, "", ""));
}

TEST(Construction, ValuesFastDdsCannotTakeRaiseErrors) {
    struct Case {
        uint32_t domain;
        uint16_t lease;
        const char* scope;
        const char* message_has;
    };
    // 233 is the first value past the limit: with the default RTPS port mapping, 7400 + 250 * 232
    // = 65400 still fits in 16 bits, while 7400 + 250 * 233 = 65650 does not. A null scope leaves
    // the environment variable unset.
    const std::vector<Case> cases = {
        {233, 3000, nullptr, "domains go from 0 to 232"},
        {100000, 3000, nullptr, "domains go from 0 to 232"},
        {test_domain(), 0, nullptr, "lease of 0 ms"},
        {test_domain(), 3000, "everywhere", "VARNEL_SCOPE='everywhere'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message_has);
        if (c.scope) {
            ::setenv("VARNEL_SCOPE", c.scope, 1);
        }
        try {
            // The error has to come from the constructor itself. It is caught within the loop, so
            // the scope variable is removed again before the next case.
            Varnel v(c.domain, c.lease, "bad", [](const std::string&) {});
            ADD_FAILURE() << "no error raised";
        } catch (const VarnelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_has), std::string::npos) << e.what();
            EXPECT_EQ(e.kind(), VarnelError::Kind::InvalidArgument) << e.what();
            EXPECT_NE(std::string(e.what()).find("'bad'"), std::string::npos) << e.what();
        }
        ::unsetenv("VARNEL_SCOPE");
    }
}

}  // namespace
