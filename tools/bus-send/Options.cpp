/*
 * Declares the command line of the tool that publishes messages by hand, and builds the payload
 * from it. Most values go straight into the caller's Options; the payload is first held in locals,
 * because it can be given as hex text or as a size. After parsing, exactly one of the two must be
 * present, and it becomes o.payload.
 */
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
        "Publishes one message on the bus (or --count of them at --rate), after waiting for a\n"
        "subscriber, and exits once they are acknowledged: for trying one service's message by hand.",
        "bus-send"};
    app.footer(
        "Examples:\n"
        "  bus-send --source test3_Service --dest test_Service --bytes '30 31 32 33'\n"
        "  bus-send -T Telemetry --source probe --dest test_Service --kind telemetry --size 8\n"
        "  bus-send --source a --dest b --note 'hello' --correlation-id 42 --size 0 --count 5 --rate 2");
    tools::add_bus_options(app, o.domain, o.name);
    // A CLI11 check returns the error text, and an empty string means the value is accepted.
    app.add_option("-T,--topic", o.topic, "topic to publish on")
        ->check(
            [](const std::string& t) { return t.empty() ? std::string("a topic name cannot be empty") : ""; })
        ->capture_default_str();
    app.add_option("-s,--source", o.source, "the message's source")->required();
    app.add_option("-D,--dest", o.dest, "the message's destination")->required();
    app.add_option("-k,--kind", o.kind, "the message's kind")->capture_default_str();
    app.add_option("--note", o.note, "free text");
    app.add_option("--correlation-id", o.correlation_id, "ties a reply to its request");
    // The parser keeps references to bytes and size, so both have to live until parsing is done.
    // The check runs parse_hex on the text during parsing, so malformed hex is reported as a bad
    // option value.
    std::string bytes;
    auto* bytes_opt = app.add_option("--bytes", bytes, "payload in hex: '55 AA 55 AA'")
                          ->check(tools::checked_by(tools::parse_hex, "HEX"));
    size_t size = 0;
    auto* size_opt = app.add_option("--size", size, "payload of this many bytes: 00 01 02 …")
                         ->check(tools::whole_number(0, kMaxPayload));
    // Giving both is refused by the parser; giving neither is caught after parsing.
    bytes_opt->excludes(size_opt);
    app.add_option("-c,--count", o.count, "messages to send")
        ->check(tools::whole_number(1, 1000000000))
        ->capture_default_str();
    app.add_option("-r,--rate", o.rate, "messages per second when --count is above 1")
        ->check(tools::real_number(0.001, kMaxRate))
        ->capture_default_str();
    tools::add_wait_option(app, o.wait, "a subscriber before the first message");
    app.add_flag("-q,--quiet", o.quiet, "hide the bus client's log lines");

    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    // Tests whether the options were given, not their values: "--size 0" is a valid request for an
    // empty payload, whereas leaving out both would otherwise send one unasked.
    if (!*bytes_opt && !*size_opt) {
        return tools::refuse(app, CLI::RequiredError("--bytes or --size"));
    }
    o.payload = *bytes_opt ? tools::parse_hex(bytes) : counting_payload(size);
    return -1;
}

}  // namespace bus_send
