// Lines whole without a bus: the command handler completes cycles on one thread while
// telemetry, log and send lines are printed on three others. Each line, and each report,
// must reach standard output in one write, and come out as one of the node's forms.
#include <gtest/gtest.h>

#include <thread>

#include "Console.h"
#include "NodeOutput.h"
#include "SendLine.h"
#include "WriteCapture.h"
#include "test.h"

namespace {

// Cuts the text at its line feeds and drops them, so "a\n\nb\n" gives "a", "" and "b". After the
// last line feed `start` must equal the size: "a\nb" leaves it at 2 of 3, which fails the test,
// and the tail "b" is not returned.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "output ends inside a line";
    return lines;
}

TEST(NodeConsole, ConcurrentPrintersNeverSplitALineOrAReport) {
    constexpr int kCycles = 1000;
    constexpr int kLines = 20000;
    // Starts with no marks or payloads, so that the number of reports depends on this test's
    // commands alone.
    g_totalData = TotalData{};
    WriteCapture capture;
    {
        std::vector<std::thread> threads;
        threads.emplace_back([] {
            for (int cycle = 0; cycle < kCycles; ++cycle) {
                for (int k = 1; k <= 10; ++k) {
                    // 20 bytes: every slot has a continuation line.
                    std::vector<uint8_t> payload(20, static_cast<uint8_t>(k));
                    // Ten calls, slots 1 to 10 in order and all from this one thread, make a
                    // cycle, so 1000 cycles must give exactly 1000 reports.
                    command_callback("test" + std::to_string(k) + "_Service", "test_Service", "command", "",
                                     "", payload);
                }
            }
        });
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) {
                // Sizes run from 0 to 49, the empty message included.
                std::vector<uint8_t> payload(static_cast<size_t>(i % 50));
                telemetry_callback("sensor", "test_Service", "telemetry", "", "", payload);
            }
        });
        threads.emplace_back([] {
            for (int i = 0; i < kLines; ++i) {
                testWriteLog("Varnel: log line " + std::to_string(i));
            }
        });
        threads.emplace_back([] {
            // Counts from 1 because the parser's send pattern takes no number that begins with 0.
            for (uint64_t n = 1; n <= kLines; ++n) {
                console::write_line(send_line(n));
            }
        });
        // All four printers must have ended before the capture is read and the shared record is
        // cleared again.
        for (auto& t : threads) {
            t.join();
        }
    }
    const std::vector<std::string> writes = capture.take();
    g_totalData = TotalData{};

    std::string all;
    size_t reports_in_one_write = 0;
    for (const auto& w : writes) {
        all += w;
        const auto lines = split_lines(w);
        // Each write is parsed by itself. With 20 bytes in every slot a report is 26 lines: 4 of
        // header, 2 for each slot and 2 of footer. A write that holds anything but one such report
        // may hold only a single line.
        const auto one = nodeout::parse(lines);
        if (one.reports.size() == 1 && one.broken.empty() && one.sends.empty() && one.telemetry.empty() &&
            one.logs.empty()) {
            ++reports_in_one_write;
        } else {
            ASSERT_EQ(lines.size(), 1u) << "a write of several lines that is no report:\n" << w;
        }
    }
    EXPECT_EQ(reports_in_one_write, static_cast<size_t>(kCycles));
    // Parses the joined output as well, since a single-line write passes the loop above whatever
    // its text; here it must match a known form.
    const auto out = nodeout::parse(split_lines(all));

    // The message is evaluated only when the expectation fails, so `front()` is never called on an
    // empty list.
    EXPECT_TRUE(out.broken.empty()) << out.broken.size() << " broken, first: " << out.broken.front();
    EXPECT_EQ(out.sends.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(out.telemetry.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(out.logs.size(), static_cast<size_t>(kLines));
    ASSERT_EQ(out.reports.size(), static_cast<size_t>(kCycles));
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(out.reports.back()[k - 1], nodeout::present(std::string(20, static_cast<char>(k))));
    }
}

}  // namespace
