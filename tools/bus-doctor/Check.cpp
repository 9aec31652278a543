#include "Check.h"

namespace bus_doctor {

const char* status_text(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::NotChecked:
            return "not checked";
        case Status::Warning:
            return "warning";
        case Status::Fail:
            return "fail";
    }
    return "?";
}

int exit_status(const std::vector<Check>& checks) {
    int status = 0;
    for (const auto& c : checks) {
        if (c.status == Status::Fail) {
            status = 2;
        } else if (c.status == Status::Warning && status < 1) {
            status = 1;
        }
    }
    return status;
}

}  // namespace bus_doctor
