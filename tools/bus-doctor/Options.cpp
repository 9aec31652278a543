#include "Options.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "BusOptions.h"

namespace bus_doctor {

Contract node_contract() {
    Contract c;
    for (int k = 1; k <= 10; ++k) {
        c.services.push_back("test" + std::to_string(k) + "_Service");
    }
    return c;
}

std::vector<std::string> parse_names(const std::string& text) {
    std::vector<std::string> names;
    std::string current;
    auto flush = [&] {
        if (!current.empty() && std::find(names.begin(), names.end(), current) == names.end()) {
            names.push_back(current);
        }
        current.clear();
    };
    for (const char c : text) {
        if (c == ',' || c == ' ') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    if (names.empty()) {
        throw std::invalid_argument("no service names in '" + text + "'");
    }
    return names;
}

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Joins the bus as a silent observer (it publishes nothing) for a few seconds and tells why\n"
        "a service does not show up in the node's report: one line per check, marked ok, warning or\n"
        "fail, each warning and failure with its fix. Exit status: 0 all ok, 1 warnings, 2 failures.\n"
        "The contract checked by default is the node's: test1_Service … test10_Service send on\n"
        "'Command' to 'test_Service', and 'AD_Hardware_Service' reads 'Command' and 'Telemetry'.",
        "bus-doctor"};
    app.footer(
        "Examples:\n"
        "  bus-doctor                                  the node's bus (domain 0), 3 s\n"
        "  bus-doctor --expect test3_Service,test7_Service --seconds 10\n"
        "  bus-doctor --json | jq '.checks[] | select(.status != \"ok\")'\n"
        "  VARNEL_SECURITY=lab-keys bus-doctor         a secured bus, its keystore checked too");
    tools::add_bus_options(app, o.domain, o.name);
    app.add_option("-s,--seconds", o.seconds, "seconds to watch the bus")
        ->check(tools::real_number(0.5, 3600))
        ->capture_default_str();
    std::string expect;
    app.add_option("-e,--expect", expect,
                   "services expected to send on 'Command' to 'test_Service', a comma list "
                   "(default: test1_Service … test10_Service)")
        ->check(tools::checked_by([](const std::string& t) { parse_names(t); }, "NAMES"));
    app.add_option("-k,--keystore", o.keystore,
                   "keystore of a secured bus (made by varnel-keystore; default: $VARNEL_SECURITY)");
    app.add_flag("-j,--json", o.json, "one JSON object with every check on standard output, nothing else");
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines (they go to standard error)");
    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    if (!expect.empty()) {
        o.contract.services = parse_names(expect);
    }
    if (o.keystore.empty()) {
        const char* env = std::getenv("VARNEL_SECURITY");
        o.keystore = env ? env : "";
    }
    return -1;
}

}  // namespace bus_doctor
