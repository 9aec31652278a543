// bus-doctor: tells why a service does not show up in the node's report, and how to fix it.
#include <cstdlib>
#include <exception>

#include "Console.h"
#include "Diagnose.h"
#include "Format.h"
#include "HostChecks.h"
#include "Observer.h"
#include "Options.h"
#include "Report.h"
#include "SecurityChecks.h"
#include "ToolMain.h"

namespace {

using namespace bus_doctor;

int run(const Options& o, tools::StopSignal& stop) {
    const Observation seen = observe(o, stop);
    // The host is read after the bus: a participant that left meanwhile has let go of its files.
    const Processes procs;
    Context ctx;
    ctx.domain = o.domain;
    ctx.host_of = [&procs](const std::string& prefix) { return procs.host_of(prefix); };
    const std::string scope = bus_scope();

    std::vector<Check> checks;
    Check ports = domain_ports(o.domain, procs, ctx.other_domains);
    auto add = [&checks](std::vector<Check> more) {
        for (auto& c : more) {
            checks.push_back(std::move(c));
        }
    };
    if (!seen.join_error.empty()) {
        checks.push_back({"bus",
                          "joining",
                          Status::Fail,
                          "join",
                          "bus-doctor could not join the bus: " + seen.join_error,
                          "see the security checks below",
                          {}});
        checks.push_back({"contract",
                          "services",
                          Status::NotChecked,
                          "",
                          "not checked: bus-doctor is not on the bus",
                          "",
                          {}});
    } else {
        add(contract_checks(o.contract, seen, ctx));
        add(node_checks(o.contract, seen, ctx));
        add(bus_checks(o.contract, seen, ctx));
    }
    checks.push_back(stale_shared_memory(procs));
    checks.push_back(shared_memory_room());
    add(multicast(scope));
    checks.push_back(receive_buffers(seen.largest_sample));
    checks.push_back(std::move(ports));
    add(security_checks(o.keystore, o.contract, o.name, seen));

    const RunInfo info{o.domain, seen.seconds, scope};
    if (o.json) {
        tools::out_line(json_report(checks, info));
    } else {
        for (const auto& line : text_report(checks, info)) {
            tools::out_line(line);
        }
    }
    return exit_status(checks);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    // --keystore is the secured bus's keystore: bus-doctor joins with it, as VARNEL_SECURITY does.
    if (!options.keystore.empty() && ::setenv("VARNEL_SECURITY", options.keystore.c_str(), 1) != 0) {
        tools::err_line("bus-doctor: cannot set VARNEL_SECURITY");
        return 1;
    }
    return tools::run_tool("bus-doctor", [&options](tools::StopSignal& stop) {
        // Before the bus client: its log handler never waits for whoever reads our output.
        tools::QueuedConsole console;
        try {
            return run(options, stop);
        } catch (const std::exception& e) {
            // A run that could not check is a failure, not a warning: CI gates on the status.
            tools::err_line("bus-doctor: " + tools::one_line(e.what()));
            return 2;
        }
    });
}
