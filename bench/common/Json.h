// A JSON object built key by key, written with its keys in insertion order (nlohmann-json).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace bench {

class JsonObject {
public:
    JsonObject& set(const std::string& key, double value);  // NaN and infinities: null
    JsonObject& set(const std::string& key, bool value);
    JsonObject& set(const std::string& key, const std::string& value);
    JsonObject& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    JsonObject& set(const std::string& key, JsonObject value);

    // Pretty-printed text, nested objects indented by two spaces per level. Bytes that are
    // not UTF-8 (a program's output may hold any) are replaced, not thrown at.
    std::string text() const;

private:
    nlohmann::ordered_json value_ = nlohmann::ordered_json::object();
};

}  // namespace bench
