#include "Options.h"

#include <stdexcept>
#include <utility>

#include <strings.h>

#include "BusOptions.h"
#include "Format.h"

namespace bus_monitor {

namespace {

// Joins the arguments into one line that a POSIX shell would split back into the same words.
// Arguments without special characters stay as they are; an empty one becomes '' because it would
// otherwise vanish.
std::string quoted_command_line(int argc, char** argv) {
    std::string out;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;#~") == std::string::npos;
        if (!plain) {
            std::string q = "'";
            for (const char c : a) {
                // Nothing can be escaped within single quotes, so a quote closes the string, adds
                // \' and opens it again: it's becomes 'it'\''s'.
                q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            a = q + "'";
        }
        out += (i == 0 ? "" : " ") + a;
    }
    return out;
}

// The --time styles by name, compared without regard to case.
TimeStyle time_style(const std::string& text) {
    static const std::pair<const char*, TimeStyle> kStyles[] = {{"local", TimeStyle::Local},
                                                                {"iso", TimeStyle::Iso},
                                                                {"epoch", TimeStyle::Epoch},
                                                                {"mono", TimeStyle::Mono},
                                                                {"none", TimeStyle::None}};
    for (const auto& [name, style] : kStyles) {
        if (strcasecmp(text.c_str(), name) == 0) {
            return style;
        }
    }
    throw std::invalid_argument("'" + tools::printable(text) +
                                "' is not a time style: give local, iso, epoch, mono or none");
}

}  // namespace

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Shows what flows on the bus: one line per message (time, topic, source → destination,\n"
        "kind, size, payload in hex), or one JSON object per message (--json), or rates, loss and\n"
        "inter-arrival statistics per topic, source and writer (--stats), or the participants\n"
        "and their endpoints (--peers). --record also writes every message into an SQLite file.",
        "bus-monitor"};
    app.footer(
        "Examples:\n"
        "  bus-monitor                                   every message on Command and Telemetry\n"
        "  bus-monitor -T Telemetry --bytes 4            telemetry only, first 4 payload bytes\n"
        "  bus-monitor --filter \"source = 'test3_Service'\"\n"
        "  bus-monitor --filter 'dest = %0' --param \"'test_Service'\"\n"
        "  bus-monitor --json | jq -r .source            for scripts\n"
        "  bus-monitor --record run.db --stats           record, and show rates meanwhile\n"
        "  bus-monitor --stats --window 100              msg/s, Hz, gaps every second\n"
        "  bus-monitor --peers                           who is on the bus, joins and leaves");
    tools::add_bus_options(app, o.domain, o.name);
    app.add_option("-T,--topic", o.topics, "topic to watch, repeatable (default: Command and Telemetry)")
        ->allow_extra_args(false)
        ->type_name("TOPIC")
        // CLI11 puts the option's name before a check's message itself.
        ->check(CLI::Validator(
            [](std::string& t) -> std::string { return t.empty() ? "a topic name cannot be empty" : ""; },
            ""));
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
    auto* json = app.add_flag("-j,--json", "one JSON object per message on standard output, nothing else");
    auto* record =
        app.add_option("-r,--record", o.record, "also record every message into this new SQLite file");
    std::string time_text = "local";
    auto* time = app.add_option("--time", time_text,
                                "time stamp: local (14:02:03.123), iso (UTC, µs), epoch (s), mono (s), none")
                     ->type_name("STYLE")
                     ->check(tools::checked_by(time_style, ""))
                     ->capture_default_str();
    auto* writer = app.add_flag("-w,--writer", o.writer,
                                "message lines show the writer: participant name and GUID prefix");
    auto* stats = app.add_flag("-s,--stats", "statistics mode: rates, Hz, gaps per topic, source and writer");
    app.add_option("-i,--interval", o.interval, "seconds between statistics lines")
        ->check(tools::real_number(0.1, 3600.0))
        ->needs(stats)
        ->capture_default_str();
    app.add_option("--window", o.window, "arrivals the Hz statistics look back on")
        ->check(tools::whole_number(2, 1000000))
        ->needs(stats)
        ->capture_default_str();
    auto* peers =
        app.add_flag("-P,--peers", "peers mode: participants and their endpoints, joins and leaves");
    peers->excludes(stats)->excludes(filter)->excludes(count)->excludes(json)->excludes(record)->excludes(
        writer);
    stats->excludes(count)->excludes(json)->excludes(writer);
    json->excludes(writer)->excludes(time);
    app.add_option("-t,--duration", o.duration, "seconds to run, then exit; 0: until Ctrl-C")
        ->check(tools::real_number(0, tools::kMaxSeconds))
        ->capture_default_str();
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines (they go to standard error)");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    o.time = time_style(time_text);
    o.mode = *stats ? Mode::Stats : *peers ? Mode::Peers : *json ? Mode::Json : Mode::Messages;
    o.command_line = quoted_command_line(argc, argv);
    if (*record && o.record.empty()) {
        return tools::refuse(app, CLI::ValidationError("--record", "a file name cannot be empty"));
    }
    return -1;
}

}  // namespace bus_monitor
