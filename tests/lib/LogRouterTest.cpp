// Fast DDS's log on its way to the handlers: one line per event, floods held back.
#include <gtest/gtest.h>

#include "LogRouter.h"

namespace {

// Feeds made-up log events into the process-wide router and checks what comes out through a sink
// or through errors_since. The router outlives each test, so a test that adds a sink removes it
// again before the vector its lambda refers to is destroyed. In the calls here, level 1 comes out
// as a warning and level 0 counts as an error.
TEST(LogRouter, RepeatedWarningsReachTheSinkOnceASecondWithACount) {
    auto router = varnel::LogRouter::instance();
    std::vector<std::string> got;
    const uint64_t id = router->add_sink([&](const std::string& t) { got.push_back(t); });
    for (int i = 0; i < 500; ++i) {
        router->deliver(1, "RTPS_TRANSPORT_SHM", "Buffer is being invalidated");
    }
    router->deliver(1, "RTPS_TRANSPORT_SHM", "another text\nover two lines");
    router->remove_sink(id);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Fast DDS warning [RTPS_TRANSPORT_SHM]: Buffer is being invalidated");
    EXPECT_EQ(got[1], "Fast DDS warning [RTPS_TRANSPORT_SHM]: another text | over two lines");
}

TEST(LogRouter, EachSharedMemoryTransportsStartUpWarningIsHeldBackAndAnyFurtherOnePasses) {
    auto router = varnel::LogRouter::instance();
    std::vector<std::string> got;
    const uint64_t id = router->add_sink([&](const std::string& t) { got.push_back(t); });
    const std::string text = "Buffer is being invalidated, segment_size may be insufficient";
    // Allows for two such warnings, so the first two deliveries stay silent and the third, with
    // the same text, reaches the sink.
    router->expect_shm_startup_warning(2);
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    EXPECT_TRUE(got.empty());
    router->deliver(1, "RTPS_TRANSPORT_SHM", text);
    router->remove_sink(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "Fast DDS warning [RTPS_TRANSPORT_SHM]: " + text);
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
