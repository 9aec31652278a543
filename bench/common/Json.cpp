/*
 * Builds a JSON object by assigning members and dumps it as indented text. Each setter returns the
 * object itself, so calls can be chained; setting a key again replaces its value.
 */
#include "Json.h"

#include <utility>

namespace bench {

JsonObject& JsonObject::set(const std::string& key, double value) {
    value_[key] = value;  // nlohmann-json writes a number that is not finite as null
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, bool value) {
    value_[key] = value;
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, const std::string& value) {
    value_[key] = value;
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, JsonObject value) {
    // The argument is this function's own copy, so it can be emptied.
    value_[key] = std::move(value.value_);
    return *this;
}

std::string JsonObject::text() const {
    return value_.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace bench
