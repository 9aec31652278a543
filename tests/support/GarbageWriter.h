// A raw Fast DDS writer under the bus's type name that sends bytes no peer can decode
// (what a broken or foreign program on the bus might put there), or any other bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class GarbageWriter {
public:
    GarbageWriter(uint32_t domain, const std::string& topic);
    ~GarbageWriter();
    GarbageWriter(const GarbageWriter&) = delete;
    GarbageWriter& operator=(const GarbageWriter&) = delete;

    // Whether `readers` readers matched within `timeout`.
    bool wait_for_readers(int readers, std::chrono::milliseconds timeout);
    // Sends one sample of exactly these bytes (encapsulation header included).
    void write(const std::vector<uint8_t>& bytes);
    // Whether every reader acknowledged everything within `timeout`.
    bool wait_for_acknowledgments(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Samples that do not decode as a bus message, each broken in its own way.
std::vector<std::vector<uint8_t>> garbage_samples();

}  // namespace testsupport
