// A DDS domain that no test or other benchmark on this host is using: the tests' own lock
// (/tmp/varnel-test-domain-N.lock), held for the object's life.
#pragma once

#include "TestSupport.h"

namespace bench {

using DomainLock = testsupport::DomainLock;

}  // namespace bench
