// An error of the bus client during a send ends test-main with one line and status 1.
// A subscriber that never returns from its handler makes the node's reliable history
// fill up (the subscriber's own history first), and then publish gives up: with sends
// every 10 ms that takes a few minutes, so this is a long test.
#include "NodeE2E.h"

namespace {

TEST_F(NodeE2E, SendErrorEndsWithOneLineAndStatusOne) {
    start_node();
    run_peer({"--services", "1", "--rounds", "0", "--stall"});
    const int status = node_->wait_exit(std::chrono::minutes(8));
    ASSERT_EQ(status, 1) << "after " << last_send() << " sends";
    ASSERT_TRUE(node_->wait_for_text("test-main: ", std::chrono::seconds(10)));
    const auto out = nodeout::parse(node_->lines());

    ASSERT_EQ(out.broken.size(), 1u) << joined(out.broken);
    const std::string& error = out.broken[0];
    EXPECT_NE(error.find(": test-main: Varnel: cannot publish on 'Command': "), std::string::npos) << error;
    EXPECT_TRUE(counts_from_one(out.sends));
    RecordProperty("sends_before_error", std::to_string(out.sends.size()));
    RecordProperty("error_line", error);
}

}  // namespace
