#include "Options.h"

#include "BusOptions.h"
#include "Recording.h"

namespace bus_replay {

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Plays a recording of bus-monitor --record back onto the bus with its original timing:\n"
        "the same topics, texts and payloads, from one participant.",
        "bus-replay"};
    app.footer(
        "Examples:\n"
        "  bus-replay run.db                            as recorded\n"
        "  bus-replay run.db --speed 0                  as fast as the bus takes it\n"
        "  bus-replay run.db -T Command --source test3_Service --speed 2\n"
        "  bus-replay run.db --between 10 20 --loop     seconds 10 to 20 of the recording, again and again\n"
        "  bus-replay run.db --between 2026-12-21T14:02:00Z 2026-12-21T14:03:00Z");
    tools::add_bus_options(app, o.domain, o.name);
    app.add_option("FILE", o.file, "the recording (an SQLite file from bus-monitor --record)")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("-x,--speed", o.speed,
                   "playback speed: 2 is twice as fast; 0: as fast as the bus takes it")
        ->check(tools::real_number(0, 1e6))
        ->capture_default_str();
    app.add_option("-T,--topic", o.topics, "replay only this topic, repeatable")->allow_extra_args(false);
    app.add_option("-s,--source", o.sources, "replay only this source, repeatable")->allow_extra_args(false);
    app.add_option(
           "--between", o.between,
           "replay only what was received from T1 to T2: seconds from the first message, or ISO 8601 UTC")
        ->expected(2)
        ->type_name("T1 T2");
    app.add_flag("-l,--loop", o.loop, "start again at the end, until stopped");
    tools::add_wait_option(app, o.wait, "a subscriber on each topic before the first message");
    tools::add_subscriber_options(app, o.rule);
    app.add_flag("-v,--verbose", o.verbose, "print a line for every message sent");
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    for (const auto& t : o.between) {
        try {
            parse_time(t, 0);  // its form only: the start of the recording is not known yet
        } catch (const std::invalid_argument& e) {
            return tools::refuse(app, CLI::ValidationError("--between", e.what()));
        }
    }
    return -1;
}

}  // namespace bus_replay
