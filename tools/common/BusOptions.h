// Command-line pieces that every tool shares.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "SubscriberWait.h"

namespace tools {

// The node always joins domain 0; the tools default to it and can move elsewhere.
constexpr uint32_t kMaxDomain = 232;

CLI::Option* add_domain_option(CLI::App& app, uint32_t& domain);

// What every tool's command line starts with: the help layout, --version, --domain and
// -n,--name (the participant name, its default shown).
void add_bus_options(CLI::App& app, uint32_t& domain, std::string& name);

// -w,--wait SECONDS: "seconds to wait for <what>; 0: do not wait", its default shown.
CLI::Option* add_wait_option(CLI::App& app, double& seconds, const std::string& what);

// --subscribers N and --wait-for NAME (repeatable): what the wait before the first message
// waits for beyond its default rule (see SubscriberWait.h).
void add_subscriber_options(CLI::App& app, WaitRule& rule);

// The longest run or wait an option takes, in seconds (a year): far beyond any use,
// and well inside what the clocks can add to the present.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// Checks for number options. They refuse, in one line naming the option, what is not a
// number ("'fast' is not a number"), NaN and infinity, negatives, what the type cannot
// hold and what lies outside [min, max]; CLI11's own range checks let NaN through and
// print a bound of 309 digits.
CLI::Validator real_number(double min, double max);
CLI::Validator whole_number(uint64_t min, uint64_t max);

// The strict parsers behind those checks; they throw std::invalid_argument with the
// reason ("'nan' is not a finite number"). Exposed for the tests.
double parse_real(const std::string& text, double min, double max);
uint64_t parse_whole(const std::string& text, uint64_t min, uint64_t max);

// Runs app.parse. Returns -1 when the tool should run; otherwise the exit status: 0 after
// --help (printed to standard output), CLI11's non-zero code after any other error, which
// is printed as one line on standard error: "<tool>: <what> (see --help)".
int parse_command_line(CLI::App& app, int argc, char** argv);

// The same for an error found after app.parse (a combination of options, say).
int refuse(const CLI::App& app, const CLI::ParseError& error);

// --version: "<tool> (Varnel bus client) 0.1.0".
void add_version_flag(CLI::App& app);

// A CLI11 check from a parser that throws std::invalid_argument: its message
// becomes the option's error text.
template <typename Parse>
CLI::Validator checked_by(Parse parse, const std::string& name) {
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
                return {};
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        name);
}

}  // namespace tools
