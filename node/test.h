// The test node's bus side and its command collection.
//
// Bus node: one Varnel client, publishers on "Command" and "Telemetry", and a
// subscription on each that admits only messages addressed to `servername`.
// Command collection: one slot per test service ("test1_Service" … "test10_Service");
// once all ten have reported, the summary report is printed and a new cycle starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Varnel.h"

// One record type per slot, so that a slot cannot be mixed up with another.
struct Test1Data {
    std::vector<uint8_t> data;
};
struct Test2Data {
    std::vector<uint8_t> data;
};
struct Test3Data {
    std::vector<uint8_t> data;
};
struct Test4Data {
    std::vector<uint8_t> data;
};
struct Test5Data {
    std::vector<uint8_t> data;
};
struct Test6Data {
    std::vector<uint8_t> data;
};
struct Test7Data {
    std::vector<uint8_t> data;
};
struct Test8Data {
    std::vector<uint8_t> data;
};
struct Test9Data {
    std::vector<uint8_t> data;
};
struct Test10Data {
    std::vector<uint8_t> data;
};

struct TotalData;

// The summary report of `total` exactly as printAllData writes it, line feeds included.
std::string report_text(const TotalData& total);

// Writes the report in one piece, so that no other output lands inside it.
void print_report(const TotalData& total);

struct TotalData {
    Test1Data test1;
    Test2Data test2;
    Test3Data test3;
    Test4Data test4;
    Test5Data test5;
    Test6Data test6;
    Test7Data test7;
    Test8Data test8;
    Test9Data test9;
    Test10Data test10;
    // Mark k (index k-1) is set once slot k has been filled in the current cycle.
    bool received[10] = {};

    bool allReceived() const {
        for (bool mark : received) {
            if (!mark) {
                return false;
            }
        }
        return true;
    }

    // Opens a new cycle; the payloads stay until their services report again.
    void reset() {
        for (bool& mark : received) {
            mark = false;
        }
    }

    void printAllData() const { print_report(*this); }
};

extern const std::string topic_name_cmd;
extern const std::string topic_name_tlm;
// The name this node receives under: both subscription filters test it.
extern const std::string servername;
// Created by the first test_init and kept for the life of the process.
extern std::unique_ptr<Varnel> test_part;
// Touched only by command_callback, whose calls never overlap.
extern TotalData g_totalData;

// The text testWriteLog prints, once, when a publish helper runs before test_init.
extern const std::string no_client_text;

// Joins the bus as `name` (id is the DDS domain) and opens both topics; later calls change nothing.
void test_init(uint8_t id, const std::string& name);

// Send `size` bytes from `data` to `destination` on "Command" / "Telemetry", source `servername`.
// Before test_init they send nothing. Errors of the bus client propagate to the caller.
void test_command_Pub(const uint8_t* data, const std::string& destination, uint16_t size);
void test_telemetry_Pub(const uint8_t* data, const std::string& destination, uint16_t size);

// The bus client's log sink: prints each text as one line, its control characters escaped.
void testWriteLog(const std::string& text);

// The slot (1…10) that commands from `source` fill, or 0 when the source names none.
int slot_of_source(const std::string& source);

// Receive handlers of the two subscriptions.
void command_callback(std::string source, std::string destination, std::string kind,
                      std::string correlation_id, std::string note, std::vector<uint8_t>& payload);
void telemetry_callback(std::string source, std::string destination, std::string kind,
                        std::string correlation_id, std::string note, std::vector<uint8_t>& payload);

// The console line of telemetry from `source` to `destination` with `size` payload bytes; the
// names are escaped (varnel::escape_text), so ordinary ones print as they are.
std::string telemetry_line(const std::string& source, const std::string& destination, size_t size);
