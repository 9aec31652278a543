// Test-case names for parameterised suites: a case's readable name with every character
// that gtest does not allow in a name turned into '_'.
#pragma once

#include <cctype>
#include <string>

namespace rel {

struct ParamName {
    template <class Info>
    std::string operator()(const Info& info) const {
        std::string n = info.param.name;
        for (auto& ch : n) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    }
};

}  // namespace rel
