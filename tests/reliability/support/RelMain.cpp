// The reliability tests' main: every participant of the test process talks to the others
// through a real transport, never through Fast DDS's in-process shortcut.
#include <gtest/gtest.h>

#include "RawBus.h"

int main(int argc, char** argv) {
    rel::use_transports_in_process();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
