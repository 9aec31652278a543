// Routes Fast DDS's own log into the LogHandlers of live Varnel objects, so that
// Fast DDS never writes to the console by itself. Fast DDS's log is process-wide,
// hence one router for all Varnel objects of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "FloodLimits.h"
#include "workarounds/ShmStartupWarning.h"

namespace varnel {

class LogRouter {
public:
    // Gets each line with its flood kind: the sink's HandlerThread holds back floods by kind.
    using Sink = std::function<void(const std::string& text, const Flood& flood)>;

    // The router; the first call replaces Fast DDS's console consumer with it.
    static std::shared_ptr<LogRouter> instance();

    uint64_t add_sink(Sink sink);
    void remove_sink(uint64_t id);  // returns once no call into that sink is running

    // A mark to pass to errors_since() after a failed Fast DDS call.
    uint64_t mark();
    // Fast DDS's error texts logged after `mark`, joined by "; " (waits for its log queue).
    std::string errors_since(uint64_t mark);

    // Waits until Fast DDS's log queue has reached the sinks.
    void flush();

    void deliver(int kind, const std::string& category, const std::string& message);

    // The flood kind of a line of Fast DDS's (FloodLimits.h). Its texts carry sizes, GUIDs and
    // counts, so no two lines of a flood need be alike: lines are held back by category.
    static Flood flood_kind(int kind, const std::string& category);

    // Counts shared-memory transports just created: the start-up warning of each does not reach
    // the sinks; any further one does (workarounds/ShmStartupWarning.h).
    void expect_shm_startup_warning(int transports);
    // Start-up warnings held back so far, in this process.
    uint64_t shm_startup_warnings_held() const { return shm_startup_.held(); }

private:
    std::mutex mutex_;
    std::map<uint64_t, Sink> sinks_;
    uint64_t next_sink_ = 1;
    // Read without the lock: every publish takes a mark, and only a failed one looks further.
    std::atomic<uint64_t> errors_seen_{0};
    std::deque<std::pair<uint64_t, std::string>> recent_errors_;
    ShmStartupWarning shm_startup_;
};

}  // namespace varnel
