// How a name seen on the bus differs from the one the contract expects: the faults that
// look right to a person ("Test_Service", "Command ") but match nothing.
#pragma once

#include <string>

namespace bus_doctor {

enum class NameDiff { Same, Case, Spaces, CaseAndSpaces, Other };

NameDiff compare_names(const std::string& seen, const std::string& expected);

// Same and Other: false; the rest: the two differ only in case and/or white space.
inline bool near(NameDiff d) {
    return d == NameDiff::Case || d == NameDiff::Spaces || d == NameDiff::CaseAndSpaces;
}

// "differs only in case", "differs only in white space at the end", …; "" for Same and Other.
std::string describe(NameDiff d, const std::string& seen, const std::string& expected);

// "'Command '" : quoted, printable.
std::string quoted(const std::string& text);

}  // namespace bus_doctor
