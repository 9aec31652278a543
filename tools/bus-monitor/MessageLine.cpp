#include "MessageLine.h"

#include "Format.h"

namespace bus_monitor {

std::string format_message(std::chrono::system_clock::time_point when, const Message& m, size_t topic_width,
                           size_t limit) {
    std::string line = tools::local_time(when) + "  ";
    const std::string topic = tools::printable(m.topic);
    line += topic;
    if (topic.size() < topic_width) {
        line.append(topic_width - topic.size(), ' ');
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
    if (limit > 0 && !m.payload.empty()) {
        line += "  " + tools::hex_bytes(m.payload.data(), m.payload.size(), limit);
    }
    return line;
}

}  // namespace bus_monitor
