// Helpers shared by the tests: a DDS domain of the test's own, waiting for a condition, and
// (from the support library at the top, which the benchmark and the node share) the domain
// lock and child processes whose output lines the test reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "DomainLock.h"
#include "Lines.h"
#include "Process.h"

namespace testsupport {

// The domain of this test process: a DomainLock taken on first use, kept until the exit.
uint32_t test_domain();

// A name unique to this process and call, for topics that must not meet other tests'.
std::string unique_name(const std::string& prefix);

// Polls `condition` every 5 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The directory of the built programs (the build tree's bin), from VARNEL_BIN_DIR.
std::string bin_dir();

// The environment of a Cyclone DDS peer (tests/interop/cyclone_peer): this host's loopback
// only, no multicast, discovery by unicast to 127.0.0.1.
std::map<std::string, std::string> cyclone_host_only();

}  // namespace testsupport
