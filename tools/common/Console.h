// Console output for the tools: every line leaves in one write(2), so that lines
// from the bus client's threads and the main thread never mix.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "LineQueue.h"

namespace tools {

void out_line(const std::string& line);  // standard output
void err_line(const std::string& line);  // standard error

// While one exists, out_line and err_line hand their lines to a writer thread each and
// never wait for the terminal or pipe: a monitor must not hold back the bus it watches
// because its reader paused. Lines that do not fit are dropped and counted, and standard
// error says so ("… 1,234 lines dropped: output too slow"). Make it before the bus client
// and let it go after: the destructor writes out what is queued (for up to `grace`).
class QueuedConsole {
public:
    explicit QueuedConsole(std::chrono::milliseconds grace = std::chrono::seconds(2),
                           LineQueue::Limits limits = {});
    ~QueuedConsole();
    QueuedConsole(const QueuedConsole&) = delete;
    QueuedConsole& operator=(const QueuedConsole&) = delete;

    uint64_t dropped() const;  // standard output's lines so far

private:
    std::chrono::milliseconds grace_;
    std::unique_ptr<LineQueue> err_;
    std::unique_ptr<LineQueue> out_;
};

}  // namespace tools
