// Fast DDS's log on its way to the handlers: one line per event, floods held back.
#include <gtest/gtest.h>

#include <chrono>

#include "TestSupport.h"
#include "Varnel.h"
#include "events/LogRouter.h"

namespace {

// Lines keep their text; the kind they are held back by ignores what varies in them.
TEST(LogRouter, LinesReachTheSinkWhole) {
    auto router = varnel::LogRouter::instance();
    std::vector<std::pair<std::string, varnel::Flood>> got;
    const uint64_t id =
        router->add_sink([&](const std::string& t, const varnel::Flood& f) { got.emplace_back(t, f); });
    router->deliver(1, "RTPS_TRANSPORT_SHM", "another text\nover two lines");
    router->deliver(0, "RTPS_TRANSPORT_SHM", "an error");
    router->remove_sink(id);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "Fast DDS warning [RTPS_TRANSPORT_SHM]: another text | over two lines");
    EXPECT_EQ(got[1].first, "Fast DDS error [RTPS_TRANSPORT_SHM]: an error");
    EXPECT_NE(got[0].second.key, got[1].second.key);
    EXPECT_EQ(got[0].second.what, "Fast DDS warnings [RTPS_TRANSPORT_SHM]");
}

TEST(LogRouter, LinesOfOneKindShareTheirFloodKindWhateverTheirText) {
    struct Case {
        int kind;
        const char* category;
        const char* what;
    };
    const Case cases[] = {
        {1, "VARNEL_SCREEN", "undecodable datagrams"},
        {1, "RTPS_MSG_IN", "undecodable datagrams"},
        {0, "RTPS_MSG_IN", "undecodable datagrams"},
        {1, "RTPS_READER_HISTORY", "Fast DDS warnings [RTPS_READER_HISTORY]"},
        {0, "SECURITY", "Fast DDS errors [SECURITY]"},
    };
    for (const auto& c : cases) {
        const auto flood = varnel::LogRouter::flood_kind(c.kind, c.category);
        EXPECT_EQ(flood.what, c.what) << c.category;
        EXPECT_FALSE(flood.key.empty()) << c.category;
        EXPECT_EQ(flood.burst, 1u) << c.category;
    }
    EXPECT_EQ(varnel::LogRouter::flood_kind(1, "VARNEL_SCREEN").key,
              varnel::LogRouter::flood_kind(1, "RTPS_MSG_IN").key);
    EXPECT_NE(varnel::LogRouter::flood_kind(1, "SECURITY").key,
              varnel::LogRouter::flood_kind(1, "RTPS_MSG_IN").key);
}

TEST(LogRouter, EachSharedMemoryTransportsStartUpWarningIsHeldBackAndAnyFurtherOnePasses) {
    auto router = varnel::LogRouter::instance();
    std::vector<std::string> got;
    const uint64_t id =
        router->add_sink([&](const std::string& t, const varnel::Flood&) { got.push_back(t); });
    const std::string text = "Buffer is being invalidated, segment_size may be insufficient";
    router->expect_shm_startup_warning(2);
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    EXPECT_TRUE(got.empty());
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    router->remove_sink(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "Fast DDS warning [RTPS_TRANSPORT_SHM]: " + text);
}

// The premise of that hold-back: Fast DDS 2.9.1 warns so at a participant's first sends over
// shared memory, with nothing lost. When this fails on a newer Fast DDS, the hold-back
// (workarounds/ShmStartupWarning.h) can go.
TEST(LogRouter, FastDdsStillWarnsAtTheFirstSendOverSharedMemory) {
    using namespace std::chrono_literals;
    const auto router = varnel::LogRouter::instance();
    const uint64_t before = router->shm_startup_warnings_held();
    const std::string topic = testsupport::unique_name("Command");
    const std::string name = testsupport::unique_name("receiver");
    testsupport::Process receiver(testsupport::bin_dir() + "/test-peer",
                                  {"receive", "--domain", std::to_string(testsupport::test_domain()),
                                   "--topic", topic, "--name", name});
    ASSERT_TRUE(receiver.wait_for_text("subscribed", 30s)) << receiver.output();
    Varnel sender(testsupport::test_domain(), 3000, testsupport::unique_name("sender"), nullptr);
    sender.create_pub(topic);
    ASSERT_TRUE(sender.wait_for_subscribers(topic, 1, 30s));
    sender.publish(topic, "sender", "test_Service", "command", "c", 1, "first", "");
    ASSERT_TRUE(receiver.wait_for_text("got first", 30s)) << receiver.output();
    EXPECT_TRUE(testsupport::wait_until([&] { return router->shm_startup_warnings_held() > before; }, 10s))
        << "Fast DDS no longer warns at the first send over shared memory";
}

TEST(LogRouter, ErrorsSinceAMarkAreThoseLoggedAfterIt) {
    auto router = varnel::LogRouter::instance();
    router->deliver(0, "X", "before");
    // The mark is taken after "before" is logged, which keeps that error out of the result.
    const uint64_t mark = router->mark();
    router->deliver(0, "X", "first");
    router->deliver(1, "X", "a warning is no error");
    router->deliver(0, "X", "second");
    EXPECT_EQ(router->errors_since(mark), "first; second");
}

}  // namespace
