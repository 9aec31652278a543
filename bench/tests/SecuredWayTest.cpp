// The bench's secured way on a bus of its own (a test domain): what it measures must be a
// secured bus, beside open ways in the same process, and its keystore must go when the run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "bus/BenchKeystore.h"
#include "bus/Endpoint.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

EndpointConfig end(const std::string& name, const std::string& out, const std::string& in,
                   const std::string& keystore) {
    EndpointConfig c;
    c.domain = testsupport::test_domain();
    c.name = name;
    c.out_topic = out;
    c.in_topic = in;
    c.keystore = keystore;
    return c;
}

// Counts what one endpoint hears from the secured sender and from the open one (by the
// payload's first byte).
struct Heard {
    std::atomic<int> secured{0}, open{0};
    Endpoint::Receive receive() {
        return [this](const uint8_t* data, size_t size) {
            if (size > 0) {
                ++(data[0] == kSecured ? secured : open);
            }
        };
    }
    static constexpr uint8_t kSecured = 0x55;
};

void send(Endpoint& tx, uint8_t mark) {
    tx.buffer(16)[0] = mark;
    tx.send(16);
}

// A secured pair and an open pair on the same topic, in one process, open listener first and
// open sender last: each listener hears only its own kind, so the secured ends did join
// secured and the open ones open. When the run ends, its keystore is gone.
TEST(SecuredWay, TalksSecuredBesideAnOpenWayAndLeavesNoKeystore) {
    open_by_default();
    const std::string ping = testsupport::unique_name("bench_sec_ping");
    const std::string pong = testsupport::unique_name("bench_sec_pong");
    std::string dir;
    {
        Heard at_open, at_secured;
        auto open_rx =
            make_endpoint(way_named("varnel"), end("bench_open_rx", pong, ping, ""), at_open.receive());
        BenchKeystore keys;
        dir = keys.dir();
        const EndpointConfig sender = end("bench_ping_varnel:secure", ping, pong, keys.dir());
        const EndpointConfig receiver = end("bench_echo_varnel:secure", pong, ping, keys.dir());
        keys.grant(sender);
        keys.grant(receiver);
        const Way secured = way_named("varnel:secure");
        auto rx = make_endpoint(secured, receiver, at_secured.receive());
        auto tx = make_endpoint(secured, sender, [](const uint8_t*, size_t) {});
        EXPECT_STREQ(std::getenv("VARNEL_SECURITY"), "");
        auto open_tx = make_endpoint(way_named("varnel"), end("bench_open_tx", ping, pong, ""),
                                     [](const uint8_t*, size_t) {});

        // Until both pairs have matched (the handshake takes a while on a busy machine), then more.
        ASSERT_TRUE(testsupport::wait_until(
            [&] {
                send(*tx, Heard::kSecured);
                send(*open_tx, 0);
                return at_secured.secured > 0 && at_open.open > 0;
            },
            60s));
        for (int i = 0; i < 200; ++i) {
            send(*tx, Heard::kSecured);
            send(*open_tx, 0);
        }
        EXPECT_TRUE(
            testsupport::wait_until([&] { return at_secured.secured >= 200 && at_open.open >= 200; }, 30s))
            << at_secured.secured << " " << at_open.open;
        EXPECT_EQ(at_open.secured, 0);
        EXPECT_EQ(at_secured.open, 0);
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

// A secured way without a keystore is a fault of the caller, not an open way under its name.
TEST(SecuredWay, RefusesToJoinWithoutAKeystore) {
    open_by_default();
    const EndpointConfig c = end("bench_ping_varnel:secure", "bench_sec_a", "bench_sec_b", "");
    EXPECT_THROW(make_endpoint(way_named("varnel:secure"), c, [](const uint8_t*, size_t) {}),
                 std::invalid_argument);
}

}  // namespace
