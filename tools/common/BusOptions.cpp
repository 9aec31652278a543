#include "BusOptions.h"

namespace tools {

CLI::Option* add_domain_option(CLI::App& app, uint32_t& domain) {
    return app.add_option("-d,--domain", domain, "DDS domain of the bus (the node uses 0)")
        ->check(CLI::Range(uint32_t{0}, kMaxDomain))
        ->capture_default_str();
}

}  // namespace tools
