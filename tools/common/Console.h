// Console output for the tools: every line leaves in one write(2), so that lines
// from the bus client's threads and the main thread never mix.
#pragma once

#include <string>

namespace tools {

void out_line(const std::string& line);  // standard output
void err_line(const std::string& line);  // standard error

}  // namespace tools
