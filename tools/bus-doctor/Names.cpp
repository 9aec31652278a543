#include "Names.h"

#include <algorithm>
#include <cctype>

#include "Format.h"

namespace bus_doctor {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string without_spaces(const std::string& s) {
    std::string out;
    for (const char c : s) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out += c;
        }
    }
    return out;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Where the extra white space is, for the cases people meet: at the end, at the start.
std::string where_spaces(const std::string& seen) {
    const bool lead = !seen.empty() && is_space(seen.front());
    const bool trail = !seen.empty() && is_space(seen.back());
    if (trail && !lead) {
        return " at the end";
    }
    if (lead && !trail) {
        return " at the start";
    }
    if (lead && trail) {
        return " at both ends";
    }
    return "";
}

}  // namespace

NameDiff compare_names(const std::string& seen, const std::string& expected) {
    if (seen == expected) {
        return NameDiff::Same;
    }
    const std::string s = without_spaces(seen);
    const std::string e = without_spaces(expected);
    if (s == e) {
        return NameDiff::Spaces;
    }
    if (lower(seen) == lower(expected)) {
        return NameDiff::Case;
    }
    if (!s.empty() && lower(s) == lower(e)) {
        return NameDiff::CaseAndSpaces;
    }
    return NameDiff::Other;
}

std::string describe(NameDiff d, const std::string& seen, const std::string&) {
    switch (d) {
        case NameDiff::Case:
            return "differs only in case";
        case NameDiff::Spaces:
            return "differs only in white space" + where_spaces(seen);
        case NameDiff::CaseAndSpaces:
            return "differs only in case and white space" + where_spaces(seen);
        case NameDiff::Same:
        case NameDiff::Other:
            break;
    }
    return "";
}

std::string quoted(const std::string& text) {
    return "'" + tools::printable(text) + "'";
}

}  // namespace bus_doctor
