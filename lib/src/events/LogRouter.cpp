#include "events/LogRouter.h"

#include <cctype>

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

// Where a Fast DDS line goes once reworded.
enum class Route { Sinks, CallerOnly, Nowhere };

struct Reworded {
    std::string text;
    Route route = Route::Sinks;
};

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Fast DDS's security plugins end a message with the source line that raised it
// (" (./src/cpp/security/accesscontrol/Permissions.cpp:1133)"), which says nothing to a user:
// every such parenthesis goes, with the full stop before it.
std::string without_source_paths(std::string text) {
    for (size_t at = text.find(".cpp:"); at != std::string::npos; at = text.find(".cpp:")) {
        const size_t open = text.rfind(" (", at);
        const size_t close = text.find(')', at);
        if (open == std::string::npos || close == std::string::npos) {
            break;
        }
        text.erase(open, close + 1 - open);
        if (open > 0 && text[open - 1] == '.' && (open == text.size() || text[open] == ')')) {
            text.erase(open - 1, 1);  // "(why.)" reads "(why)"
        }
    }
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Whether `line` is a message of the access-control plugin itself: it ends with that plugin's
// source line, "… (./src/cpp/security/accesscontrol/Permissions.cpp:1133)".
bool raised_by_access_control(const std::string& line) {
    const size_t open = line.rfind(" (");
    return open != std::string::npos && line.size() >= 2 && line.back() == ')' &&
           std::isdigit(static_cast<unsigned char>(line[line.size() - 2])) &&
           line.find("accesscontrol/Permissions.cpp:", open) != std::string::npos;
}

// A refused local writer or reader comes from Fast DDS three times: the access-control
// plugin's reason, the same reason again inside "Error checking creation of local writer (…)",
// and "Problem creating associated Writer". The failing call raises the reason in its
// VarnelError, so the reason is kept for errors_since() alone and the two others go.
Reworded reword_security(int kind, const std::string& category, const std::string& line) {
    using eprosima::fastdds::dds::Log;
    if (kind == Log::Error && (category == "DATA_WRITER" || category == "DATA_READER") &&
        starts_with(line, "Problem creating associated ")) {
        return {line, Route::Nowhere};
    }
    if (!starts_with(category, "SECURITY")) {
        return {line, Route::Sinks};
    }
    if (starts_with(line, "Error checking creation of local ") ||
        starts_with(line, "Error getting security attributes of local ")) {
        return {without_source_paths(line), Route::Nowhere};
    }
    // Follows every "Invalidation error of certificate (why)" of a peer's handshake, saying less.
    if (line == "Error verifying certificate") {
        return {line, Route::Nowhere};
    }
    // The access-control plugin's own words, not inside another message, come only before a
    // local entity's refusal; what it says of a peer comes wrapped ("… (why (source line)).").
    if (kind == Log::Error && raised_by_access_control(line)) {
        return {without_source_paths(line), Route::CallerOnly};
    }
    return {without_source_paths(line), Route::Sinks};
}

}  // namespace

std::shared_ptr<LogRouter> LogRouter::instance() {
    static std::shared_ptr<LogRouter> router = [] {
        auto r = std::make_shared<LogRouter>();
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
    shm_startup_.expect(transports);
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
    if (shm_startup_.hold_back(kind, category, message)) {
        return;
    }
    const char* level = kind == Log::Error ? "error" : kind == Log::Warning ? "warning" : "info";
    const Reworded reworded = reword_security(kind, category, one_line(message));
    if (reworded.route == Route::Nowhere) {
        return;
    }
    const std::string& line = reworded.text;
    const std::string text = "Fast DDS " + std::string(level) + " [" + category + "]: " + line;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == Log::Error) {
        recent_errors_.emplace_back(++errors_seen_, line);
        if (recent_errors_.size() > kRecentErrors) {
            recent_errors_.pop_front();
        }
    }
    if (reworded.route == Route::CallerOnly) {
        return;
    }
    const Flood flood = flood_kind(kind, category);
    for (auto& [id, sink] : sinks_) {
        sink(text, flood);
    }
}

}  // namespace varnel
