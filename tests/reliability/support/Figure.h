// Every reliability test ends by printing its figure: what it held, survived, tried or lost.
#pragma once

#include <string>

namespace rel {

// Writes "[figure] <test>: <text>" as one line to standard output in one write.
void figure(const std::string& text);

}  // namespace rel
