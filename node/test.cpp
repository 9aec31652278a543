/*
 * Turns bus traffic into console text and gives the send loop its publish calls. test_init comes
 * first: it creates the client in test_part, then opens the publishers and the filtered
 * subscriptions. A command travels from command_callback through slot_of_source into its slot of
 * g_totalData; once the tenth distinct source has reported, the summary is printed and the marks
 * are cleared. Telemetry is not stored but becomes one line at once.
 */
#include "test.h"

#include <array>
#include <atomic>
#include <string_view>

#include "Console.h"
#include "VarnelEscape.h"

const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";
const std::string servername = "test_Service";
std::unique_ptr<Varnel> test_part;
TotalData g_totalData;

const std::string no_client_text = "总线客户端尚未创建（test_init 未调用），消息未发送";

namespace {

// Source names in slot order: entry k-1 fills slot k. Compared exactly.
const std::array<std::string_view, 10> kSlotSources = {
    "test1_Service", "test2_Service", "test3_Service", "test4_Service", "test5_Service",
    "test6_Service", "test7_Service", "test8_Service", "test9_Service", "test10_Service"};

// The slots have distinct types; this gives their payloads by number (const or not, as `total` is).
template <typename Total>
auto& slot_payload(Total& total, int slot) {
    switch (slot) {
        case 1:
            return total.test1.data;
        case 2:
            return total.test2.data;
        case 3:
            return total.test3.data;
        case 4:
            return total.test4.data;
        case 5:
            return total.test5.data;
        case 6:
            return total.test6.data;
        case 7:
            return total.test7.data;
        case 8:
            return total.test8.data;
        case 9:
            return total.test9.data;
        // Slot 10 lands here, and so would any number outside 1 to 9: callers must keep 0, the
        // answer for an unknown source, away from this function.
        default:
            return total.test10.data;
    }
}

const std::string kRule(50, '=');
// Continuation lines of a long payload: the separating space of the next byte follows these.
const std::string kContinuation(17, ' ');

// Hex digits by table, so no stream formatting state can leak into other output.
void append_hex(std::string& out, uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
}

void append_slot(std::string& out, int slot, const std::vector<uint8_t>& payload, bool mark) {
    out += "Test" + std::to_string(slot) + "数据";
    // Payloads survive reset(), so the mark decides whether the bytes belong to the current cycle.
    // A report that arrived with no bytes prints like a missing one.
    if (payload.empty() || !mark) {
        out += ": 未收到\n";
        return;
    }
    out += " [" + std::to_string(payload.size()) + "字节]: ";
    for (size_t i = 0; i < payload.size(); ++i) {
        if (i > 0) {
            // Sixteen bytes go on a line: of 20, bytes 0 to 15 follow the header and byte 16 opens
            // a second line with the last four.
            if (i % 16 == 0) {
                out += '\n';
                out += kContinuation;
            }
            out += ' ';
        }
        append_hex(out, payload[i]);
    }
    out += '\n';
}

Varnel* client_or_warn() {
    if (test_part) {
        return test_part.get();
    }
    static std::atomic<bool> warned{false};
    // exchange hands false to exactly one caller, so threads that publish at the same moment still
    // log the warning once.
    if (!warned.exchange(true)) {
        testWriteLog(no_client_text);
    }
    return nullptr;
}

}  // namespace

std::string report_text(const TotalData& total) {
    std::string out = "\n" + kRule + "\n" + std::string(14, ' ') + "总结构体数据汇总\n" + kRule + "\n";
    for (int slot = 1; slot <= 10; ++slot) {
        append_slot(out, slot, slot_payload(total, slot), total.received[slot - 1]);
    }
    out += kRule + "\n\n";
    return out;
}

void print_report(const TotalData& total) {
    console::write_block(report_text(total));
}

void test_init(uint8_t id, const std::string& name) {
    const std::vector<std::string> params;
    // The text becomes dest = 'test_Service', with the value written into it, so params stays
    // empty.
    const std::string filter = "dest = '" + servername + "'";
    if (test_part) {
        return;
    }
    test_part = std::make_unique<Varnel>(static_cast<uint32_t>(id), 3000, name, testWriteLog);
    test_part->create_pub(topic_name_cmd);
    test_part->create_pub(topic_name_tlm);
    test_part->create_sub(topic_name_cmd, command_callback, filter, params);
    test_part->create_sub(topic_name_tlm, telemetry_callback, filter, params);
}

void test_command_Pub(const uint8_t* data, const std::string& destination, uint16_t size) {
    if (Varnel* client = client_or_warn()) {
        client->publish(topic_name_cmd, servername, destination, "command", data, static_cast<uint64_t>(size),
                        "", "");
    }
}

void test_telemetry_Pub(const uint8_t* data, const std::string& destination, uint16_t size) {
    if (Varnel* client = client_or_warn()) {
        client->publish(topic_name_tlm, servername, destination, "telemetry", data,
                        static_cast<uint64_t>(size), "", "");
    }
}

// The log text can carry peers' names and Fast DDS's words about peers: escaped like the rest.
void testWriteLog(const std::string& text) {
    console::write_line(varnel::escape_text(text));
}

int slot_of_source(const std::string& source) {
    for (size_t i = 0; i < kSlotSources.size(); ++i) {
        if (source == kSlotSources[i]) {
            // Index 2, "test3_Service", gives slot 3; the shift leaves 0 free to mean no match.
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

void command_callback(std::string source, std::string, std::string, std::string, std::string,
                      std::vector<uint8_t>& payload) {
    const int slot = slot_of_source(source);
    // This node's own publishes carry servername as their source, which has no slot, so a copy
    // coming back would change nothing here.
    if (slot == 0) {
        return;
    }
    // A source that reports twice within a cycle overwrites its earlier payload and brings the
    // summary no nearer.
    slot_payload(g_totalData, slot) = payload;
    g_totalData.received[slot - 1] = true;
    if (g_totalData.allReceived()) {
        // Print before the reset: with the marks cleared, every slot would show as not received.
        g_totalData.printAllData();
        g_totalData.reset();
    }
}

std::string telemetry_line(const std::string& source, const std::string& destination, size_t size) {
    return "[遥测数据] 来自 " + varnel::escape_text(source) + " 到 " + varnel::escape_text(destination) +
           " (" + std::to_string(size) + "字节)";
}

void telemetry_callback(std::string source, std::string destination, std::string, std::string, std::string,
                        std::vector<uint8_t>& payload) {
    console::write_line(telemetry_line(source, destination, payload.size()));
}
