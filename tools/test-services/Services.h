// The test services the node collects from, and the payloads they send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_services {

constexpr int kServiceCount = 10;

// "test3_Service" for 3.
std::string service_name(int number);

// "all", "none", "3", "1-3,7" or "test3_Service,test10_Service": the numbers in the
// order given, each once. Throws std::invalid_argument naming the bad part.
std::vector<int> parse_service_list(const std::string& text);

// Service k's default payload: byte i is k in the high nibble and i in the low one
// (service 3: 30 31 32 33 …), so each slot of the node's report shows who filled it.
std::vector<uint8_t> service_payload(int number, size_t size);

// Telemetry payload: the message's sequence number big-endian in the first four
// bytes, then a counting pattern.
std::vector<uint8_t> telemetry_payload(uint64_t sequence, size_t size);

}  // namespace test_services
