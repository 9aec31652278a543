// The one way a test asks for namespaces of its own.
#pragma once

#include <gtest/gtest.h>

#include "IsolatedHost.h"

// In a test body or SetUp(): goes on where `host` (an IsolatedHost, a NodeHost, or a wrapper
// with their available(), refused() and failure()) has its namespaces; else returns, skipped
// where this machine cannot make namespaces at all (not root, or unshare refused), and failed
// with the reason otherwise: a set-up that failed on a machine that can make them is a fault,
// which a skip would hide.
#define REQUIRE_ISOLATED_HOST(host)                                                                       \
    do {                                                                                                  \
        if (!(host).available()) {                                                                        \
            if ((host).refused()) {                                                                       \
                GTEST_SKIP() << "network and mount namespaces cannot be made here: " << (host).failure(); \
            }                                                                                             \
            FAIL() << "the test's network and mount namespaces could not be made: " << (host).failure();  \
        }                                                                                                 \
    } while (false)
