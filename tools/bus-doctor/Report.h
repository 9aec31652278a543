// The checks as lines for people, or as one JSON object for CI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Check.h"

namespace bus_doctor {

struct RunInfo {
    uint32_t domain = 0;
    double seconds = 0;
    std::string scope;
};

// "fail     contract  test3_Service: sends … → fix: …", one per check, then the summary line.
std::vector<std::string> text_report(const std::vector<Check>& checks, const RunInfo& run);

// {"domain":0,"seconds":3.0,"scope":"host","status":2,"counts":{…},"checks":[{…},…]}
std::string json_report(const std::vector<Check>& checks, const RunInfo& run);

}  // namespace bus_doctor
