// The wire type's decoder against bad bytes, without a bus: every input the fuzzer ever
// found (tests/reliability/fuzz/regressions/), then a fixed set of mutations of real
// encodings, all through the same check the fuzzer applies.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Figure.h"
#include "Mutator.h"
#include "Payload.h"
#include "WireDecodeCheck.h"
#include "varnel_messagePubSubTypes.h"

namespace {

// Names starting with a dot are skipped, which covers "." and "..". readdir promises no order, so
// the list is sorted to replay the files alike on each run. A folder that cannot be opened gives
// an empty list.
std::vector<std::string> regression_files() {
    std::vector<std::string> files;
    if (DIR* dir = ::opendir(REL_FUZZ_REGRESSIONS)) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] != '.') {
                files.push_back(std::string(REL_FUZZ_REGRESSIONS) + "/" + e->d_name);
            }
        }
        ::closedir(dir);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Encodes with the generated MessagePubSubType rather than the WireType under test, so the inputs
// do not depend on the code being checked. The bytes are copied out because p frees its buffer on
// return.
std::vector<uint8_t> encoded(const std::string& source, size_t payload) {
    varnel::Message m;
    m.source(source);
    m.dest("test_Service");
    m.kind("command");
    m.correlation_id("42");
    m.payload(testsupport::numbered_payload(3, payload));
    varnel::MessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t p(type.getSerializedSizeProvider(&m)());
    type.serialize(&m, &p);
    return std::vector<uint8_t>(p.data, p.data + p.length);
}

TEST(WireDecode, EveryInputTheFuzzerFoundStillPassesTheCheck) {
    const auto files = regression_files();
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        // EXPECT lets the loop go on after a failure, so one run names each file that breaks the
        // check.
        EXPECT_EQ(rel::check_wire_decode(bytes.data(), bytes.size()), "") << f;
    }
    rel::figure(std::to_string(files.size()) + " inputs found by the fuzzer replayed");
}

TEST(WireDecode, MutatedEncodingsNeverBreakTheDecoder) {
    // The bases span short texts, everything empty but the fixed fields, and a 1024-character
    // source with a larger payload. The loop takes them in turn: inputs 0, 3, 6 and so on come
    // from the first.
    const std::vector<std::vector<uint8_t>> bases = {encoded("test1_Service", 4), encoded("", 0),
                                                     encoded(std::string(1024, 's'), 300)};
    rel::Mutator mutator(99);
    constexpr int kInputs = 50000;
    int decoded = 0;
    for (int i = 0; i < kInputs; ++i) {
        const auto input = mutator.mutate(bases[i % bases.size()]);
        const std::string problem = rel::check_wire_decode(input.data(), input.size());
        // Stops at the first failure. With the mutator's constant seed, the index is enough to
        // find that input again.
        ASSERT_EQ(problem, "") << "input " << i;
        // The check returns "" for a good decode and for a properly explained refusal alike, so
        // the input is decoded once more here to tell which it was.
        varnel::WireType type;
        eprosima::fastrtps::rtps::SerializedPayload_t p(static_cast<uint32_t>(input.size()));
        std::copy(input.begin(), input.end(), p.data);
        p.length = static_cast<uint32_t>(input.size());
        varnel::ReceivedMessage out;
        type.deserialize(&p, &out);
        decoded += out.decoded;
    }
    // Both outcomes occur, or the mutations are not reaching the decoder's checks.
    EXPECT_GT(decoded, 0);
    // If each input decoded, the mutations would be too mild to exercise the refusal paths.
    EXPECT_LT(decoded, kInputs);
    rel::figure(std::to_string(kInputs) + " mutated encodings: " + std::to_string(decoded) + " decoded, " +
                std::to_string(kInputs - decoded) + " refused, 0 failures");
}

}  // namespace
