// One finding of bus-doctor: what was checked, how it came out, and what to do about it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bus_doctor {

enum class Status { Ok, NotChecked, Warning, Fail };

// "ok", "not checked", "warning", "fail".
const char* status_text(Status status);

struct Check {
    std::string group;    // "contract", "node", "bus", "host", "security"
    std::string subject;  // what the line is about: a service, a topic, a file, "shared memory", …
    Status status = Status::Ok;
    // For scripts: a short stable word for what is wrong ("destination-case", "not-seen", …),
    // or what was fine ("ok"); "" for checks that were not made.
    std::string problem;
    std::string detail;  // for people, one line; text from the wire already made printable
    std::string fix;     // one line; "" when ok
    // Where the finding comes from, when it is a participant: "participant", "guid_prefix", "host".
    std::map<std::string, std::string> where;
};

// 0 when every check is ok (or was not made), 1 with warnings, 2 with failures.
int exit_status(const std::vector<Check>& checks);

}  // namespace bus_doctor
