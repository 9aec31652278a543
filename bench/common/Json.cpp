#include "Json.h"

#include <cmath>
#include <cstdio>

namespace bench {

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::set(const std::string& key, double value) {
    entries_.emplace_back(key, value);
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, bool value) {
    entries_.emplace_back(key, value);
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, const std::string& value) {
    entries_.emplace_back(key, Text{value});
    return *this;
}

JsonObject& JsonObject::set(const std::string& key, JsonObject value) {
    entries_.emplace_back(key, std::make_shared<const JsonObject>(std::move(value)));
    return *this;
}

std::string JsonObject::text(int indent) const {
    if (entries_.empty()) {
        return "{}";
    }
    const std::string pad(static_cast<size_t>(indent + 2), ' ');
    std::string out = "{\n";
    for (size_t i = 0; i < entries_.size(); ++i) {
        const auto& [key, value] = entries_[i];
        out += pad + json_quote(key) + ": ";
        if (const double* d = std::get_if<double>(&value)) {
            if (std::isfinite(*d)) {
                char num[32];
                std::snprintf(num, sizeof num, "%.6g", *d);
                out += num;
            } else {
                out += "null";  // JSON has no NaN or infinity
            }
        } else if (const bool* b = std::get_if<bool>(&value)) {
            out += *b ? "true" : "false";
        } else if (const Text* t = std::get_if<Text>(&value)) {
            out += json_quote(t->value);
        } else {
            out += std::get<std::shared_ptr<const JsonObject>>(value)->text(indent + 2);
        }
        out += i + 1 < entries_.size() ? ",\n" : "\n";
    }
    return out + std::string(static_cast<size_t>(indent), ' ') + "}";
}

}  // namespace bench
