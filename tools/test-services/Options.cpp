#include "Options.h"

#include "BusOptions.h"
#include "Format.h"
#include "Services.h"

namespace test_services {

namespace {

constexpr size_t kMaxPayload = 1024 * 1024;
constexpr double kMaxRate = 100000.0;

}  // namespace

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Plays the test services test1_Service … test10_Service on the bus: each sends commands on\n"
        "'Command' to the node, and one sender can add telemetry on 'Telemetry'.",
        "test-services"};
    app.footer(
        "Examples:\n"
        "  test-services                          all ten, once a second, until Ctrl-C\n"
        "  test-services -s 1-3,7 --count 5       four services, five commands each\n"
        "  test-services --bytes 'DE AD BE EF'    every service sends these four bytes\n"
        "  test-services --telemetry sensor_Service --telemetry-rate 5");
    tools::add_bus_options(app, o.domain, o.name);
    std::string services = "all";
    app.add_option("-s,--services", services, "services to play: all, none, 3, 1-3,7 or test3_Service")
        ->check(tools::checked_by(parse_service_list, "LIST"))
        ->capture_default_str();
    app.add_option("--dest", o.dest, "destination of the commands")->capture_default_str();
    app.add_option("-r,--rate", o.rate, "commands per second from each service")
        ->check(tools::real_number(0.001, kMaxRate))
        ->capture_default_str();
    auto* size = app.add_option("--size", o.size, "payload bytes per command (each service its own pattern)")
                     ->check(tools::whole_number(0, kMaxPayload))
                     ->capture_default_str();
    std::string bytes;
    app.add_option("--bytes", bytes, "fixed payload for every service, in hex: '55 AA 55 AA'")
        ->check(tools::checked_by(tools::parse_hex, "HEX"))
        ->excludes(size);
    app.add_option("-c,--count", o.count,
                   "commands per service (and telemetry messages), then exit; 0: no limit")
        ->check(tools::whole_number(0, UINT64_MAX))
        ->capture_default_str();
    app.add_option("-t,--duration", o.duration, "seconds to run, then exit; 0: no limit")
        ->check(tools::real_number(0, tools::kMaxSeconds))
        ->capture_default_str();
    auto* tlm = app.add_option("--telemetry", o.telemetry_from, "also send telemetry, from this sender name");
    app.add_option("--telemetry-dest", o.telemetry_dest, "destination of the telemetry (default: --dest)")
        ->needs(tlm);
    app.add_option("--telemetry-rate", o.telemetry_rate, "telemetry messages per second")
        ->check(tools::real_number(0.001, kMaxRate))
        ->needs(tlm)
        ->capture_default_str();
    app.add_option("--telemetry-size", o.telemetry_size, "telemetry payload bytes")
        ->check(tools::whole_number(0, kMaxPayload))
        ->needs(tlm)
        ->capture_default_str();
    tools::add_wait_option(app, o.wait, "subscribers before the first send");
    tools::add_subscriber_options(app, o.rule);
    app.add_flag("--listen", o.listen,
                 "also read Command and Telemetry addressed to --dest, as a service reads what is "
                 "meant for it, and count what came");
    app.add_flag("-v,--verbose", o.verbose, "print a line for every message sent");
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    try {
        o.services = parse_service_list(services);
        if (!bytes.empty()) {
            o.fixed_bytes = tools::parse_hex(bytes);
        }
        if (o.telemetry_dest.empty()) {
            o.telemetry_dest = o.dest;
        }
        if (o.services.empty() && o.telemetry_from.empty()) {
            throw CLI::ValidationError("--services", "none given and no --telemetry: nothing to send");
        }
        if (o.listen && o.dest.find('\'') != std::string::npos) {
            // The filter takes --dest as an SQL literal, which cannot hold a quote.
            throw CLI::ValidationError("--listen", "cannot read for a --dest with a quote in it");
        }
    } catch (const CLI::ParseError& e) {
        return tools::refuse(app, e);
    }
    return -1;
}

}  // namespace test_services
