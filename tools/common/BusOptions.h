// Command-line pieces that every tool shares.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace tools {

// The node always joins domain 0; the tools default to it and can move elsewhere.
constexpr uint32_t kMaxDomain = 232;

CLI::Option* add_domain_option(CLI::App& app, uint32_t& domain);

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
