// Writes the fuzzer's starting corpus into a folder: real encodings of varnel::Message in
// both byte orders, with empty, short, long and odd texts and payloads of several sizes.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>

#include "varnel_message.h"

namespace {

// A FastBuffer over the caller's memory cannot grow, so the buffer starts 8 bytes above the
// computed size and is trimmed to what was written. The encapsulation goes first because it tells
// a decoder the byte order of the rest.
std::vector<char> encode(const varnel::Message& m, eprosima::fastcdr::Cdr::Endianness order) {
    std::vector<char> buf(varnel::Message::getCdrSerializedSize(m) + 8);
    eprosima::fastcdr::FastBuffer fb(buf.data(), buf.size());
    eprosima::fastcdr::Cdr cdr(fb, order, eprosima::fastcdr::Cdr::DDS_CDR);
    cdr.serialize_encapsulation();
    m.serialize(cdr);
    buf.resize(cdr.getSerializedDataLength());
    return buf;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when a file cannot be written and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wire_fuzz_seeds FOLDER\n");
        return 2;
    }
    struct Seed {
        std::string source, dest, kind, note;
        size_t payload;
    };
    const std::vector<Seed> seeds = {
        {"test1_Service", "test_Service", "command", "", 4},
        {"", "", "", "", 0},
        {"test_Service", "test_Service", "telemetry", "a note", 300},
        {std::string(1024, 'x'), "test_Service", "command", "", 17},
        {"\xff\xfe\xc3\x28", "test_Service", "command", "\xe4\xb8", 1},
        {"AD_Hardware_Service", "test10_Service", "command", "", 4096},
    };
    // Counts files, not messages: six seeds in two byte orders give seed-0 to seed-11.
    int n = 0;
    for (const auto& s : seeds) {
        varnel::Message m;
        m.source(s.source);
        m.dest(s.dest);
        m.kind(s.kind);
        // Set before the inner loop, so both encodings of a message share one id: the second seed
        // has "2" and fills seed-2 and seed-3.
        m.correlation_id(std::to_string(n));
        m.note(s.note);
        std::vector<uint8_t> p(s.payload);
        for (size_t i = 0; i < p.size(); ++i) {
            // The cast keeps the low byte, so the pattern wraps: i = 37 gives 259, stored as 3.
            p[i] = static_cast<uint8_t>(i * 7);
        }
        m.payload(p);
        for (auto order :
             {eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS, eprosima::fastcdr::Cdr::BIG_ENDIANNESS}) {
            const auto bytes = encode(m, order);
            std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++), std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // A failed open shows up here too, since the write does not clear the stream's error.
            // The folder must exist already.
            if (!out) {
                std::fprintf(stderr, "wire_fuzz_seeds: cannot write into %s\n", argv[1]);
                return 1;
            }
        }
    }
    std::printf("wire_fuzz_seeds: %d seeds written to %s\n", n, argv[1]);
    return 0;
}
