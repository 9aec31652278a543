// One console line per message the monitor sees, or one JSON object.
#pragma once

#include <cstddef>
#include <string>

#include "Received.h"

namespace bus_monitor {

struct LineStyle {
    TimeStyle time = TimeStyle::Local;
    size_t topic_width = 0;  // the topic is padded to this
    size_t limit = 16;       // payload bytes shown; 0: none
    bool writer = false;     // add the writer's participant name and GUID prefix
};

// "14:02:03.123  Command    test3_Service → test_Service  command  4 bytes  30 31 32 33".
// Correlation id and note appear only when set; with `writer`, the writing participant
// follows as "  by 'test_Services' 01.0f.…". Text from the wire is made printable.
std::string format_message(const Received& m, const LineStyle& style);

// One JSON object on one line: time (ISO 8601 UTC, microseconds), topic, source, dest,
// kind, correlation_id, note, size, payload (lower-case hex), writer (GUID), participant,
// sequence. Strings hold the text exactly; terminal controls (C1, bidirectional overrides)
// are \u-escaped as JSON allows, and bytes that are not UTF-8 become U+FFFD.
std::string json_message(const Received& m);

}  // namespace bus_monitor
