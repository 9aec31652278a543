// Console output of the test node. The send loop, the bus handlers and the bus
// client's log sink print from different threads; each call here reaches the
// terminal as one write under one lock, so no line lands inside another line or
// inside a report. Nothing is buffered: a call returns with its text written.
#pragma once

#include <string_view>

namespace console {

// Writes `text` and a line feed to standard output.
void write_line(std::string_view text);

// Writes `text` to standard output as it is; for a block of lines that must stay together.
void write_block(std::string_view text);

// Writes `text` and a line feed to standard error.
void write_error_line(std::string_view text);

}  // namespace console
