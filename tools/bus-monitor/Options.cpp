#include "Options.h"

#include "BusOptions.h"

namespace bus_monitor {

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Shows what flows on the bus: one line per message (time, topic, source → destination,\n"
        "kind, size, payload in hex), or rates per topic and source (--stats), or the\n"
        "participants and the topics they read and write (--peers).",
        "bus-monitor"};
    app.footer(
        "Examples:\n"
        "  bus-monitor                                   every message on Command and Telemetry\n"
        "  bus-monitor -T Telemetry --bytes 4            telemetry only, first 4 payload bytes\n"
        "  bus-monitor --filter \"source = 'test3_Service'\"\n"
        "  bus-monitor --filter 'dest = %0' --param \"'test_Service'\"\n"
        "  bus-monitor --stats                           msg/s and bytes/s every second\n"
        "  bus-monitor --peers                           who is on the bus, joins and leaves");
    app.get_formatter()->column_width(34);

    tools::add_version_flag(app);
    tools::add_domain_option(app, o.domain);
    app.add_option("-n,--name", o.name, "participant name on the bus")->capture_default_str();
    app.add_option("-T,--topic", o.topics, "topic to watch, repeatable (default: Command and Telemetry)")
        ->allow_extra_args(false)
        ->each([](const std::string& t) {
            if (t.empty()) {
                throw CLI::ValidationError("--topic", "a topic name cannot be empty");
            }
        });
    auto* filter =
        app.add_option("-f,--filter", o.filter, "DDS filter expression, e.g. \"dest = 'test_Service'\"");
    app.add_option("-p,--param", o.params, "filter parameter %0, %1, …, quotes included: \"'test_Service'\"")
        ->allow_extra_args(false)
        ->needs(filter);
    app.add_option("-b,--bytes", o.bytes, "payload bytes to show per message; 0: none")
        ->check(tools::whole_number(0, 65536))
        ->capture_default_str();
    auto* count = app.add_option("-c,--count", o.count, "show this many messages, then exit; 0: no limit")
                      ->check(tools::whole_number(0, UINT64_MAX))
                      ->capture_default_str();
    auto* stats = app.add_flag("-s,--stats", "statistics mode: rates per topic and source");
    app.add_option("-i,--interval", o.interval, "seconds between statistics lines")
        ->check(tools::real_number(0.1, 3600.0))
        ->needs(stats)
        ->capture_default_str();
    auto* peers = app.add_flag("-P,--peers", "peers mode: participants and their topics, joins and leaves");
    peers->excludes(stats)->excludes(filter)->excludes(count);
    stats->excludes(count);
    app.add_option("-t,--duration", o.duration, "seconds to run, then exit; 0: until Ctrl-C")
        ->check(tools::real_number(0, tools::kMaxSeconds))
        ->capture_default_str();
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines (they go to standard error)");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    o.mode = *stats ? Mode::Stats : *peers ? Mode::Peers : Mode::Messages;
    return -1;
}

}  // namespace bus_monitor
