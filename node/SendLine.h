// The console line that the send loop prints before each send.
#pragma once

#include <cstdint>
#include <string>

// The line of send number `count`, counted from 1; 64 bits, so it never wraps in practice.
std::string send_line(uint64_t count);
