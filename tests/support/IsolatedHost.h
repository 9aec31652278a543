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
    IsolatedHost();  // never throws: available() says whether the namespaces were made
    IsolatedHost(const IsolatedHost&) = delete;
    IsolatedHost& operator=(const IsolatedHost&) = delete;

    bool available() const { return holder_ != nullptr; }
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
    std::string failure_;
};

// Where a test runs test-main (domain 0) and its peers: an IsolatedHost of its own, so that
// no other node on the machine can add to what the test counts; where namespaces cannot be
// made, this host, with a note on standard error. Every process gets VARNEL_SCOPE=host.
class NodeHost {
public:
    NodeHost();
    bool isolated() const { return host_ != nullptr; }
    // `program`: a path, or a name in the build's bin directory.
    std::unique_ptr<Process> spawn(const std::string& program, std::vector<std::string> args = {},
                                   std::map<std::string, std::string> env = {}) const;

private:
    std::unique_ptr<IsolatedHost> host_;
};

}  // namespace testsupport
