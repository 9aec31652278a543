// varnel-keystore: makes and lists the keystore that VARNEL_SECURITY points the bus client at.
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BusOptions.h"
#include "Console.h"
#include "Format.h"
#include "Store.h"
#include "participant/Pki.h"

namespace {

// Upper bound for both --days options. It comes to 876000 hours, which the date arithmetic in
// days_from_now holds without overflow.
constexpr int kMaxDays = 36500;

// Gives "Command, Telemetry" for two topics, and "-" for none so that the column is not left
// blank.
std::string joined(const std::vector<std::string>& topics) {
    if (topics.empty()) {
        return "-";
    }
    std::string out;
    for (const auto& t : topics) {
        out += (out.empty() ? "" : ", ") + tools::printable(t);
    }
    return out;
}

// A folder that is no keystore makes list() throw, which main reports; a keystore without
// identities is a normal result.
void print_list(const std::string& dir) {
    const auto entries = keystore::list(dir);
    if (entries.empty()) {
        tools::out_line("no identities in " + dir);
        return;
    }
    // Read once, so that all entries are compared with the same instant.
    const auto now = keystore::Clock::now();
    for (const auto& e : entries) {
        // An identity that may only read shows as: 'bus-monitor'  publish -  subscribe Command,
        // Telemetry  expires, then the date. One whose certificate could not be read has the epoch
        // as its date, so it shows as expired as well as INVALID.
        std::string line = "'" + tools::printable(e.name) + "'  publish " + joined(e.publish) +
                           "  subscribe " + joined(e.subscribe) + "  " +
                           (e.not_after < now ? "expired " : "expires ") + varnel::pki::utc_text(e.not_after);
        if (!e.problem.empty()) {
            line += "  INVALID: " + tools::one_line(e.problem);
        }
        tools::out_line(line);
    }
}

// A granted topic: "" would be a grant on no topic at all.
CLI::Validator topic_name() {
    return CLI::Validator(
        [](std::string& topic) -> std::string { return topic.empty() ? "a topic name cannot be empty" : ""; },
        "");
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Makes the keystore of a secured Varnel bus: certificate authorities, a signed governance,\n"
        "and an identity (key, certificate, signed permissions) per participant name.\n"
        "Run a participant with VARNEL_SECURITY=DIR to use it.",
        "varnel-keystore"};
    app.require_subcommand(1);
    tools::add_version_flag(app);
    app.footer(
        "Examples:\n"
        "  varnel-keystore create lab-keys\n"
        "  varnel-keystore add lab-keys AD_Hardware_Service\n"
        "  varnel-keystore add lab-keys bus-monitor --subscribe Command --subscribe Telemetry\n"
        "  varnel-keystore list lab-keys");

    std::string dir;
    bool force = false;
    int ca_days = 3650;
    auto* create = app.add_subcommand("create", "make a new keystore in DIR");
    create->add_option("DIR", dir, "keystore folder (made if missing)")->required();
    create->add_option("--days", ca_days, "days the certificate authorities are valid")
        ->check(tools::whole_number(1, kMaxDays))
        ->capture_default_str();
    create->add_flag("-f,--force", force, "replace an existing keystore, and drop its identities");

    keystore::AddRequest request;
    int days = 365;
    auto* add = app.add_subcommand("add", "add the identity of participant NAME");
    add->add_option("DIR", dir, "keystore folder")->required();
    add->add_option("NAME", request.name, "the participant's name on the bus")->required();
    add->add_option("--publish", request.publish, "a topic it may publish on (repeatable)")
        ->type_name("TOPIC")
        ->allow_extra_args(false)
        ->check(topic_name());
    add->add_option("--subscribe", request.subscribe, "a topic it may subscribe to (repeatable)")
        ->type_name("TOPIC")
        ->allow_extra_args(false)
        ->check(topic_name());
    add->add_option("--days", days, "days the identity is valid")
        ->check(tools::whole_number(1, kMaxDays))
        ->capture_default_str();
    add->add_flag("-f,--force", force, "replace an existing identity of this name");
    add->footer("Without --publish and --subscribe: both on 'Command' and 'Telemetry'.");

    auto* list = app.add_subcommand("list", "show the identities with their topics and expiry");
    list->add_option("DIR", dir, "keystore folder")->required();

    // CLI11 says only "A subcommand is required", for a command it does not know too.
    if (argc < 2) {
        return tools::refuse(
            app, CLI::RequiredError("give a command: create, add or list", CLI::ExitCodes::RequiredError));
    }
    if (const std::string first = argv[1];
        !first.empty() && first[0] != '-' && first != "create" && first != "add" && first != "list") {
        return tools::refuse(app, CLI::ExtrasError("'" + tools::printable(first) +
                                                       "' is not a command: give create, add or list",
                                                   CLI::ExitCodes::ExtrasError));
    }
    if (const int status = tools::parse_command_line(app, argc, argv); status >= 0) {
        return status;
    }
    try {
        if (create->parsed()) {
            keystore::create(dir, ca_days, force);
            tools::out_line("keystore made in " + dir);
        } else if (add->parsed()) {
            if (request.publish.empty() && request.subscribe.empty()) {
                request.publish = request.subscribe = {"Command", "Telemetry"};
            }
            request.validity = keystore::Validity::days_from_now(days);
            request.force = force;
            const std::string folder = keystore::add(dir, request);
            tools::out_line("identity for '" + tools::printable(request.name) + "' in " + folder +
                            ", publish " + joined(request.publish) + ", subscribe " +
                            joined(request.subscribe) + ", expires " +
                            varnel::pki::utc_text(request.validity.not_after));
        } else {
            print_list(dir);
        }
        return 0;
    } catch (const std::exception& e) {
        tools::err_line("varnel-keystore: " + tools::one_line(e.what()));
        return 1;
    }
}
