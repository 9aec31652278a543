// A JSON object built key by key, written with its keys in insertion order.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace bench {

class JsonObject {
public:
    JsonObject& set(const std::string& key, double value);
    JsonObject& set(const std::string& key, bool value);
    JsonObject& set(const std::string& key, const std::string& value);
    JsonObject& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    JsonObject& set(const std::string& key, JsonObject value);

    // Pretty-printed text, nested objects indented by two spaces per level.
    std::string text(int indent = 0) const;

private:
    struct Text {
        std::string value;
    };
    using Value = std::variant<double, bool, Text, std::shared_ptr<const JsonObject>>;
    std::vector<std::pair<std::string, Value>> entries_;
};

// `text` with JSON string escapes, quotes included.
std::string json_quote(const std::string& text);

}  // namespace bench
