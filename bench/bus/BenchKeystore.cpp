/*
 * Makes a keystore in a fresh temporary directory, adds identities to it on request, each limited
 * to one topic out and one in, and deletes the directory when the object goes. Construction either
 * leaves a usable keystore or throws, so later additions can rely on the directory.
 */
#include "BenchKeystore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Store.h"

namespace bench {

namespace {

// A day is plenty for a run; the CAs and identities die with the directory anyway.
constexpr int kDays = 1;

}  // namespace

BenchKeystore::BenchKeystore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnel-bench-keys-XXXXXX").string();
    // mkdtemp replaces the X's in place, so from here on `pattern` holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("varnel-bench: cannot make a directory for the keystore (" + pattern +
                                 "): " + std::strerror(errno));
    }
    dir_ = pattern;
    try {
        keystore::create(dir_, kDays, false);
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the directory has to go
        // here. The error_code form keeps a failed removal from replacing the original exception.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

BenchKeystore::~BenchKeystore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    // A destructor must not throw, so a failed removal is only reported.
    if (ec) {
        const std::string line =
            "varnel-bench: cannot remove the keystore " + dir_ + ": " + ec.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

void BenchKeystore::grant(const EndpointConfig& config) {
    keystore::AddRequest request;
    request.name = config.name;
    request.publish = {config.out_topic};
    request.subscribe = {config.in_topic};
    request.validity = keystore::Validity::days_from_now(kDays);
    keystore::add(dir_, request);
}

}  // namespace bench
