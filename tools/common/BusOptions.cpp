#include "BusOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Console.h"
#include "Format.h"
#include "VarnelVersion.h"

namespace tools {

namespace {

std::string quoted(const std::string& text) {
    return "'" + printable(text) + "'";
}

// Fifteen significant digits keep large bounds out of exponent form: kMaxSeconds prints as
// 31536000, where plain %g would give 3.1536e+07.
std::string number_text(double value) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    return buf;
}

std::invalid_argument out_of_range(const std::string& text, const std::string& min, const std::string& max) {
    return std::invalid_argument(quoted(text) + " is not in the range " + min + " to " + max);
}

// strtod alone takes leading spaces and trailing junk: a number here is the whole text.
// errno tells the caller about over- and underflow.
bool read_real(const std::string& text, double& value) {
    if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "5x" leaves end short of the text's
    // end and is refused.
    return end == text.c_str() + text.size();
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

double parse_real(const std::string& text, double min, double max) {
    double value = 0;
    const bool read = read_real(text, value);
    // Copied at once, before a later call can change errno. When read_real refuses the text before
    // clearing errno, the value is stale, but that case throws first.
    const bool unrepresentable = errno == ERANGE;
    if (!read) {
        throw std::invalid_argument(quoted(text) + " is not a number");
    }
    if (unrepresentable) {
        // On overflow strtod returns an infinity and on underflow something close to zero, so the
        // magnitude tells them apart: "1e999" is too large, "1e-999" too small.
        throw std::invalid_argument(
            quoted(text) + (std::fabs(value) < 1 ? " is too small" : " is too large") + " to be represented");
    }
    // strtod reads "nan" and "inf" without an error. This has to come before the range check,
    // since comparisons with NaN are false and it would pass as in range.
    if (std::isnan(value) || std::isinf(value)) {
        throw std::invalid_argument(quoted(text) + " is not a finite number");
    }
    // Gives a plainer reason than the range message when no negative is allowed. "-0" compares
    // equal to zero and gets through.
    if (value < 0 && min >= 0) {
        throw std::invalid_argument(quoted(text) + " is negative");
    }
    if (value < min || value > max) {
        throw out_of_range(text, number_text(min), number_text(max));
    }
    return value;
}

uint64_t parse_whole(const std::string& text, uint64_t min, uint64_t max) {
    // strtoull would accept "-1" and wrap it to a huge value, so nothing but digits may reach it.
    // The double read here only picks the message: "-1" is negative, "2.5" and also "1e3" are not
    // whole numbers.
    if (!all_digits(text)) {
        double value = 0;
        if (!read_real(text, value)) {
            throw std::invalid_argument(quoted(text) + " is not a number");
        }
        if (std::isnan(value) || std::isinf(value)) {
            throw std::invalid_argument(quoted(text) + " is not a finite number");
        }
        throw std::invalid_argument(quoted(text) + (value < 0 ? " is negative" : " is not a whole number"));
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    // On overflow strtoull returns the largest value, which a max of the same size would let
    // through; ERANGE catches it.
    if (errno == ERANGE || value < min || value > max) {
        throw out_of_range(text, std::to_string(min), std::to_string(max));
    }
    return value;
}

// The bounds are captured by value because the validator outlives this call.
CLI::Validator real_number(double min, double max) {
    return checked_by([min, max](const std::string& text) { parse_real(text, min, max); },
                      "FLOAT in [" + number_text(min) + " - " + number_text(max) + "]");
}

CLI::Validator whole_number(uint64_t min, uint64_t max) {
    return checked_by([min, max](const std::string& text) { parse_whole(text, min, max); },
                      "UINT in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

int refuse(const CLI::App& app, const CLI::ParseError& error) {
    err_line(app.get_name() + ": " + one_line(error.what()) + " (see --help)");
    return error.get_exit_code();
}

int parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports successful exits, such as --version, as a ParseError with code 0.
        // Those go to app.exit, which prints their text; the rest become one error line.
        return e.get_exit_code() == 0 ? app.exit(e) : refuse(app, e);
    }
    return -1;
}

CLI::Option* add_domain_option(CLI::App& app, uint32_t& domain) {
    return app.add_option("-d,--domain", domain, "DDS domain of the bus (the node uses 0)")
        ->check(whole_number(0, kMaxDomain))
        ->capture_default_str();
}

// The variables are bound by reference and must outlive parsing. Set their defaults before the
// call, since capture_default_str copies the current values into the help text.
void add_bus_options(CLI::App& app, uint32_t& domain, std::string& name) {
    app.get_formatter()->column_width(34);
    add_version_flag(app);
    add_domain_option(app, domain);
    app.add_option("-n,--name", name, "participant name on the bus")->capture_default_str();
}

CLI::Option* add_wait_option(CLI::App& app, double& seconds, const std::string& what) {
    return app.add_option("-w,--wait", seconds, "seconds to wait for " + what + "; 0: do not wait")
        ->check(real_number(0, kMaxSeconds))
        ->capture_default_str();
}

void add_subscriber_options(CLI::App& app, WaitRule& rule) {
    app.add_option("--subscribers", rule.subscribers,
                   "wait for at least N matched subscribers on each topic (default 1, and every one "
                   "already on the bus)")
        ->check(whole_number(1, 1000000));
    app.add_option("--wait-for", rule.wait_for,
                   "participant that must read every topic before the first message, repeatable");
}

// The text is built here from the app's name, so the name must be set first.
void add_version_flag(CLI::App& app) {
    app.set_version_flag("--version", app.get_name() + " (Varnel bus client) " + varnel::kVersion,
                         "print the version and exit");
}

}  // namespace tools
