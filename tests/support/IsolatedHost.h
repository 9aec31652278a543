// A host of its own for a test: a network namespace (its own loopback, interfaces and
// ports) with a mount namespace (its own /dev/shm, so Fast DDS's shared memory cannot
// reach past it), held open by a shell that ends with the test process.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class IsolatedHost {
public:
    // Never throws: available() says whether the namespaces were made. A set-up that fails
    // for any reason but a refusal (a busy machine, a slow start) is tried again a few times.
    IsolatedHost();
    IsolatedHost(const IsolatedHost&) = delete;
    IsolatedHost& operator=(const IsolatedHost&) = delete;

    bool available() const { return holder_ != nullptr; }
    // Not available because this machine cannot make namespaces at all: not root, or unshare
    // refused (EPERM). Any other failure is a fault of its own (see RequireIsolation.h).
    bool refused() const { return refused_; }
    const std::string& failure() const { return failure_; }  // why not, when not available
    pid_t pid() const;

    // `program` (a path) running inside.
    std::unique_ptr<Process> spawn(const std::string& program, std::vector<std::string> args,
                                   const std::map<std::string, std::string>& env = {}) const;

    // Runs `command` (its first word looked up in the sbin directories and PATH) inside and
    // waits for it; returns the exit status, with its output in `output`.
    int run(const std::vector<std::string>& command, std::string* output = nullptr) const;

private:
    std::unique_ptr<Process> holder_;
    bool refused_ = false;
    std::string failure_;
};

// Where a test runs test-main (domain 0) and its peers: an IsolatedHost of its own, so that
// no other node on the machine can add to what the test counts; where this machine refuses
// namespaces, this host, with a note on standard error. Every process gets VARNEL_SCOPE=host.
class NodeHost {
public:
    // Throws std::runtime_error when the namespaces could not be made for another reason than
    // a refusal: running on the host's domain 0 then would hide that fault.
    NodeHost();
    bool isolated() const { return host_ != nullptr; }
    // As IsolatedHost's, for RequireIsolation.h.
    bool available() const { return isolated(); }
    bool refused() const { return !isolated(); }
    const std::string& failure() const { return failure_; }
    // `program`: a path, or a name in the build's bin directory.
    std::unique_ptr<Process> spawn(const std::string& program, std::vector<std::string> args = {},
                                   std::map<std::string, std::string> env = {}) const;

private:
    std::unique_ptr<IsolatedHost> host_;
    std::string failure_;
};

}  // namespace testsupport
