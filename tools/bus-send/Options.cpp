#include "Options.h"

#include "BusOptions.h"
#include "Format.h"

namespace bus_send {

namespace {

constexpr size_t kMaxPayload = 16 * 1024 * 1024;
constexpr double kMaxRate = 100000.0;

}  // namespace

// Each byte is its index modulo 256, so the pattern starts again after FF: a size of 300 ends in
// 2B. Size 0 gives an empty payload.
std::vector<uint8_t> counting_payload(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}

int parse_options(int argc, char** argv, Options& o) {
    CLI::App app{
        "Publishes one message on the bus (or --count of them at --rate), after waiting until every\n"
        "subscriber already on the bus has matched, and exits once they have acknowledged it: for\n"
        "trying one service's message by hand. The payload is required: --bytes or --size.",
        "bus-send"};
    app.footer(
        "Examples:\n"
        "  bus-send --source test3_Service --dest test_Service --bytes '30 31 32 33'\n"
        "  bus-send -T Telemetry --source probe --dest test_Service --kind telemetry --size 8\n"
        "  bus-send --source a --dest b --note 'hello' --correlation-id 42 --size 0 --count 5 --rate 2\n"
        "\n"
        "Before the first message it waits, up to --wait seconds, until the readers of every participant\n"
        "found on the bus have matched and discovery has been quiet for a moment (and for --subscribers\n"
        "and --wait-for); after the last, up to 5 s for the acknowledgements. The last line says how\n"
        "many subscribers acknowledged.\n"
        "\n"
        "Exit status: 0 every subscriber acknowledged every message; 1 the bus client failed;\n"
        "2 nobody was listening (after --wait, nothing is sent); 3 sent, but a subscriber waited for\n"
        "was missing or did not acknowledge; 130 or 143 stopped by SIGINT or SIGTERM; other non-zero\n"
        "values: a bad command line.");
    tools::add_bus_options(app, o.domain, o.name);
    app.add_option("-T,--topic", o.topic, "topic to publish on")
        ->check(
            [](const std::string& t) { return t.empty() ? std::string("a topic name cannot be empty") : ""; })
        ->capture_default_str();
    app.add_option("-s,--source", o.source, "the message's source")->required();
    app.add_option("-D,--dest", o.dest, "the message's destination")->required();
    app.add_option("-k,--kind", o.kind, "the message's kind")->capture_default_str();
    app.add_option("--note", o.note, "free text");
    app.add_option("--correlation-id", o.correlation_id, "ties a reply to its request");
    std::string bytes;
    auto* bytes_opt =
        app.add_option("--bytes", bytes, "payload in hex: '55 AA 55 AA' (this or --size is required)")
            ->check(tools::checked_by(tools::parse_hex, "HEX"));
    size_t size = 0;
    auto* size_opt = app.add_option("--size", size, "payload of this many bytes: 00 01 02 … (or --bytes)")
                         ->check(tools::whole_number(0, kMaxPayload));
    bytes_opt->excludes(size_opt);
    app.add_option("-c,--count", o.count, "messages to send")
        ->check(tools::whole_number(1, 1000000000))
        ->capture_default_str();
    app.add_option("-r,--rate", o.rate, "messages per second when --count is above 1")
        ->check(tools::real_number(0.001, kMaxRate))
        ->capture_default_str();
    tools::add_wait_option(app, o.wait, "subscribers before the first message");
    tools::add_subscriber_options(app, o.rule);
    app.add_flag("-v,--verbose", o.verbose, "print a line for every message sent");
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    if (!*bytes_opt && !*size_opt) {
        return tools::refuse(app, CLI::RequiredError("--bytes or --size"));
    }
    o.payload = *bytes_opt ? tools::parse_hex(bytes) : counting_payload(size);
    return -1;
}

}  // namespace bus_send
