// libFuzzer target: arbitrary bytes as the serialised payload of a varnel::Message.
// Built with clang (-fsanitize=fuzzer,address,undefined); run by scripts/fuzz.
#include <cstdio>
#include <cstdlib>

#include "WireDecodeCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = rel::check_wire_decode(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "wire decode check failed: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
