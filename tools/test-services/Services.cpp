/*
 * Turns a service list such as "1-3,7" into numbers, and numbers into names and payloads.
 * parse_service_list splits the text at commas and each item at its dash, then hands the ends to
 * parse_number, which takes digits or a full name. Bad input throws std::invalid_argument with the
 * whole list in its text. The payload functions depend on their arguments alone.
 */
#include "Services.h"

#include <algorithm>
#include <stdexcept>

namespace test_services {

namespace {

std::string trim(const std::string& s) {
    // Only spaces are trimmed, not tabs. Text without any other character returns early, because
    // substr would throw for a start of npos.
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A service number in 1 … 10, from "3" or "test3_Service".
int parse_number(const std::string& item, const std::string& whole) {
    std::string digits = item;
    const std::string prefix = "test";
    const std::string suffix = "_Service";
    // The size must exceed the 12 characters of prefix and suffix, so at least one is left between
    // them. "test_Service" therefore stays whole and fails the digit test.
    if (digits.size() > prefix.size() + suffix.size() && digits.compare(0, prefix.size(), prefix) == 0 &&
        digits.compare(digits.size() - suffix.size(), suffix.size(), suffix) == 0) {
        digits = digits.substr(prefix.size(), digits.size() - prefix.size() - suffix.size());
    }
    // Two digits at most, so stoi cannot overflow. "03" passes as 3; "11" passes here and fails
    // the range test below.
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("'" + whole + "': '" + item + "' is not a service number (1 to " +
                                    std::to_string(kServiceCount) + ") or name");
    }
    const int n = std::stoi(digits);
    if (n < 1 || n > kServiceCount) {
        throw std::invalid_argument("'" + whole + "': there is no service " + item + " (1 to " +
                                    std::to_string(kServiceCount) + ")");
    }
    return n;
}

}  // namespace

std::string service_name(int number) {
    return "test" + std::to_string(number) + "_Service";
}

std::vector<int> parse_service_list(const std::string& text) {
    const std::string whole = trim(text);
    // The two words count only as the whole text; "all,3" is read as a list and refused.
    if (whole == "all") {
        std::vector<int> all;
        for (int k = 1; k <= kServiceCount; ++k) {
            all.push_back(k);
        }
        return all;
    }
    if (whole == "none") {
        return {};
    }
    std::vector<int> numbers;
    size_t start = 0;
    for (;;) {
        const size_t comma = whole.find(',', start);
        const std::string item =
            trim(whole.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Catches an empty text, "1,,2" and a trailing comma.
        if (item.empty()) {
            throw std::invalid_argument("'" + whole + "': an empty entry in the service list");
        }
        // Service names hold no dash, so ranges of names split correctly too. In "3-" the second
        // half is empty and parse_number refuses it.
        const size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        if (dash == std::string::npos) {
            first = last = parse_number(item, whole);
        } else {
            first = parse_number(trim(item.substr(0, dash)), whole);
            last = parse_number(trim(item.substr(dash + 1)), whole);
            if (last < first) {
                throw std::invalid_argument("'" + whole + "': the range " + item + " runs backwards");
            }
        }
        // A repeated number keeps its first place: "3,1-4" gives 3, 1, 2, 4.
        for (int k = first; k <= last; ++k) {
            if (std::find(numbers.begin(), numbers.end(), k) == numbers.end()) {
                numbers.push_back(k);
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return numbers;
}

std::vector<uint8_t> service_payload(int number, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Byte 17 of service 10 is A1; the low half repeats every 16 bytes.
        bytes[i] = static_cast<uint8_t>(((number & 0x0F) << 4) | (i & 0x0F));
    }
    return bytes;
}

std::vector<uint8_t> telemetry_payload(uint64_t sequence, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Sequence 258 in 8 bytes gives 00 00 01 02 04 05 06 07. A size below 4 cuts off the
        // sequence's low bytes.
        bytes[i] = i < 4 ? static_cast<uint8_t>(sequence >> (8 * (3 - i))) : static_cast<uint8_t>(i);
    }
    return bytes;
}

}  // namespace test_services
