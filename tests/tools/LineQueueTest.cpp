// The queued output: whoever hands over a line never waits for the reader; what does not
// fit is dropped, counted and said.
#include "LineQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // Everything written until the write end closes.
    std::string drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) {
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
};

struct Notices {
    std::mutex mutex;
    std::vector<std::string> texts;
    tools::LineQueue::Notice hook() {
        return [this](const std::string& t) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.push_back(t);
        };
    }
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line left without its end: " << text.substr(start, 40);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(LineQueue, APipeNobodyReadsDropsAndCountsWhileTheSenderGoesOn) {
    Pipe pipe;
    Notices notices;
    const std::string line(100, 'x');
    {
        tools::LineQueue queue(pipe.fds[1], {1000, 1u << 30}, notices.hook());
        // The pipe takes 64 KiB and the queue 1000 lines: the rest of 5000 must be dropped,
        // and every push must come back although nobody reads.
        size_t kept = 0;
        for (int i = 0; i < 5000; ++i) {
            kept += queue.push(std::to_string(i) + " " + line);
        }
        EXPECT_LT(kept, 5000u);
        EXPECT_EQ(queue.dropped(), 5000u - kept);
        // Nobody ever reads: the end does not wait for the reader either.
        queue.finish(std::chrono::milliseconds(200));
        EXPECT_GT(queue.dropped(), 5000u - kept);  // what stayed queued is dropped too
        std::lock_guard<std::mutex> lock(notices.mutex);
        ASSERT_EQ(notices.texts.size(), 1u);
        EXPECT_EQ(notices.texts[0],
                  "… " + tools::thousands(queue.dropped()) + " lines dropped: output too slow");
    }
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    // What did get out is whole lines, in order.
    const auto lines = split(pipe.drain());
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], std::to_string(i) + " " + line);
    }
}

TEST(LineQueue, OnceTheReaderCatchesUpItSaysHowManyWereDropped) {
    Pipe pipe;
    Notices notices;
    tools::LineQueue queue(pipe.fds[1], {10, 1u << 30}, notices.hook());
    const std::string big(16384, 'y');  // four of them fill the pipe
    for (int i = 0; i < 100; ++i) {
        queue.push(big);
    }
    const uint64_t dropped = queue.dropped();
    ASSERT_GT(dropped, 0u);
    std::thread reader([&] {
        char buf[65536];
        size_t total = 0;
        const size_t expected = (100 - dropped) * (big.size() + 1);
        while (total < expected) {
            const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
        }
    });
    reader.join();
    queue.finish(std::chrono::seconds(5));
    EXPECT_EQ(queue.dropped(), dropped);
    std::lock_guard<std::mutex> lock(notices.mutex);
    ASSERT_EQ(notices.texts.size(), 1u);
    EXPECT_EQ(notices.texts[0], "… " + tools::thousands(dropped) + " lines dropped: output too slow");
}

TEST(LineQueue, NothingDroppedNothingSaid) {
    Pipe pipe;
    Notices notices;
    {
        tools::LineQueue queue(pipe.fds[1], {}, notices.hook());
        for (int i = 0; i < 1000; ++i) {
            queue.push("line " + std::to_string(i));
        }
        queue.finish(std::chrono::seconds(30));
        EXPECT_EQ(queue.dropped(), 0u);
    }
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    const auto lines = split(pipe.drain());
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[999], "line 999");
    EXPECT_TRUE(notices.texts.empty());
}

TEST(Thousands, GroupsOfThree) {
    EXPECT_EQ(tools::thousands(0), "0");
    EXPECT_EQ(tools::thousands(999), "999");
    EXPECT_EQ(tools::thousands(1000), "1,000");
    EXPECT_EQ(tools::thousands(1234567), "1,234,567");
    EXPECT_EQ(tools::thousands(18446744073709551615ull), "18,446,744,073,709,551,615");
}

}  // namespace
