#include "LogRouter.h"

#include <fastdds/dds/log/Log.hpp>

namespace varnel {

namespace {

using eprosima::fastdds::dds::Log;

class RouterConsumer : public eprosima::fastdds::dds::LogConsumer {
public:
    explicit RouterConsumer(std::shared_ptr<LogRouter> router) : router_(std::move(router)) {}
    void Consume(const Log::Entry& entry) override {
        router_->deliver(entry.kind, entry.context.category ? entry.context.category : "", entry.message);
    }

private:
    // Shared so that the router outlives Fast DDS's logging thread at process exit.
    std::shared_ptr<LogRouter> router_;
};

constexpr size_t kRecentErrors = 32;
constexpr const char* kShmCategory = "RTPS_TRANSPORT_SHM";
constexpr const char* kShmStartupWarning = "Buffer is being invalidated, segment_size may be insufficient";
// Datagrams that the screen (ScreeningTransport.h) or Fast DDS's own receiver could not read:
// anyone who can reach a port sends them at will.
constexpr const char* kUndecodableCategories[] = {"VARNEL_SCREEN", "RTPS_MSG_IN"};

// Fast DDS writes some messages over several lines (a filter's parse error points at the
// column); one event is one line for the handler.
std::string one_line(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            // Blanks before a break go, and a break that ends the text adds nothing: "x \ny\n"
            // becomes "x | y".
            while (!out.empty() && out.back() == ' ') {
                out.pop_back();
            }
            if (!out.empty() && i + 1 < text.size()) {
                out += " | ";
            }
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::shared_ptr<LogRouter> LogRouter::instance() {
    static std::shared_ptr<LogRouter> router = [] {
        auto r = std::make_shared<LogRouter>();
        // Clearing has to come before registering, or it would remove the router's own consumer as
        // well.
        Log::ClearConsumers();
        Log::RegisterConsumer(std::make_unique<RouterConsumer>(r));
        Log::SetVerbosity(Log::Warning);
        return r;
    }();
    return router;
}

uint64_t LogRouter::add_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.emplace(next_sink_, std::move(sink));
    return next_sink_++;
}

void LogRouter::remove_sink(uint64_t id) {
    // deliver() holds this mutex while it calls sinks, so getting it means no sink is running.
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.erase(id);
}

uint64_t LogRouter::mark() {
    return errors_seen_.load();
}

void LogRouter::flush() {
    Log::Flush();
}

std::string LogRouter::errors_since(uint64_t mark) {
    // Must come before the lock: the logging thread needs the mutex in deliver(), so flushing with
    // it held could wait forever.
    flush();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string joined;
    for (const auto& [seq, text] : recent_errors_) {
        if (seq > mark) {
            if (!joined.empty()) {
                joined += "; ";
            }
            joined += text;
        }
    }
    return joined;
}

void LogRouter::expect_shm_startup_warning(int transports) {
    std::lock_guard<std::mutex> lock(mutex_);
    shm_startup_warnings_ += transports;
}

Flood LogRouter::flood_kind(int kind, const std::string& category) {
    for (const char* c : kUndecodableCategories) {
        if (category == c) {
            return {"undecodable datagram", "undecodable datagrams"};
        }
    }
    const bool error = kind == Log::Error;
    return {std::string(error ? "fastdds error " : "fastdds warning ") + category,
            std::string(error ? "Fast DDS errors [" : "Fast DDS warnings [") + category + "]"};
}

void LogRouter::deliver(int kind, const std::string& category, const std::string& message) {
    if (kind == Log::Warning && category == kShmCategory && message == kShmStartupWarning) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shm_startup_warnings_ > 0) {
            --shm_startup_warnings_;
            return;
        }
    }
    const char* level = kind == Log::Error ? "error" : kind == Log::Warning ? "warning" : "info";
    const std::string line = one_line(message);
    const std::string text = "Fast DDS " + std::string(level) + " [" + category + "]: " + line;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == Log::Error) {
        recent_errors_.emplace_back(++errors_seen_, line);
        if (recent_errors_.size() > kRecentErrors) {
            recent_errors_.pop_front();
        }
    }
    const Flood flood = flood_kind(kind, category);
    for (auto& [id, sink] : sinks_) {
        sink(text, flood);
    }
}

}  // namespace varnel
