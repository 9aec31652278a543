#include "MessageLine.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Format.h"

namespace bus_monitor {

namespace {

// Code points that a terminal acts on although JSON lets them stand raw in a string.
bool acts_on_terminal(uint32_t cp) {
    // Controls below 0x20 need no test here, since the JSON dump has already escaped them.
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The dump is valid UTF-8 (invalid bytes were replaced), so the sequences decode plainly.
std::string escape_terminal_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len > text.size()) {
            len = text.size() - i;
        }
        // A four-byte sequence keeps its lead byte as cp. That is 0xF0 or more, outside every
        // range tested, so the sequence is copied unchanged.
        uint32_t cp = c;
        if (len == 2) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        } else if (len == 3) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        }
        if (len > 1 && acts_on_terminal(cp)) {
            char buf[8];
            // Such characters can occur only inside JSON strings, as the syntax around them is
            // ASCII, so a parser reads the escape back as the same character.
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

std::string lower_hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

}  // namespace

std::string stamp(TimeStyle style, std::chrono::system_clock::time_point wall,
                  std::chrono::steady_clock::time_point mono) {
    // The two trailing spaces belong to the stamp, so that TimeStyle::None leaves no gap at the
    // start of the line.
    char buf[40];
    switch (style) {
        case TimeStyle::Local:
            return tools::local_time(wall) + "  ";
        case TimeStyle::Iso:
            return tools::iso_time(wall) + "  ";
        case TimeStyle::Epoch: {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
            // The fraction is padded with zeros: 2000042 µs gives "2.000042", where a plain %lld
            // would give "2.42".
            std::snprintf(buf, sizeof buf, "%lld.%06lld  ", static_cast<long long>(us / 1000000),
                          static_cast<long long>(us % 1000000));
            return buf;
        }
        // The steady clock has no fixed starting point, so these values serve for differences and
        // do not jump when the wall clock is set.
        case TimeStyle::Mono: {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(mono.time_since_epoch()).count();
            std::snprintf(buf, sizeof buf, "%lld.%06lld  ", static_cast<long long>(us / 1000000),
                          static_cast<long long>(us % 1000000));
            return buf;
        }
        case TimeStyle::None:
            break;
    }
    return {};
}

std::string format_message(const Received& m, const LineStyle& style) {
    std::string line = stamp(style.time, m.wall, m.mono);
    const std::string topic = tools::printable(m.topic);
    line += topic;
    if (topic.size() < style.topic_width) {
        line.append(style.topic_width - topic.size(), ' ');
    }
    line += "  " + tools::printable(m.source) + " → " + tools::printable(m.dest);
    line += "  " + tools::printable(m.kind);
    if (!m.correlation_id.empty()) {
        line += "  id=" + tools::printable(m.correlation_id);
    }
    if (!m.note.empty()) {
        line += "  note=\"" + tools::printable(m.note) + "\"";
    }
    line += "  " + std::to_string(m.payload.size()) + (m.payload.size() == 1 ? " byte" : " bytes");
    if (style.limit > 0 && !m.payload.empty()) {
        line += "  " + tools::hex_bytes(m.payload.data(), m.payload.size(), style.limit);
    }
    if (style.writer) {
        line += "  by " + (m.info.writer_participant.empty()
                               ? std::string("(unknown)")
                               : "'" + tools::printable(m.info.writer_participant) + "'");
        line += " " + tools::printable(m.info.writer_guid_prefix);
    }
    return line;
}

std::string json_message(const Received& m) {
    const nlohmann::ordered_json j = {
        {"time", tools::iso_time(m.wall)},
        {"topic", m.topic},
        {"source", m.source},
        {"dest", m.dest},
        {"kind", m.kind},
        {"correlation_id", m.correlation_id},
        {"note", m.note},
        {"size", m.payload.size()},
        {"payload", lower_hex(m.payload)},
        {"writer", m.info.writer_guid},
        {"participant", m.info.writer_participant},
        {"sequence", m.info.sequence},
    };
    return escape_terminal_controls(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace bus_monitor
