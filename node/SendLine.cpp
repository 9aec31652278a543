/*
 * Puts the decimal count into a fixed Chinese progress text.
 */
#include "SendLine.h"

std::string send_line(uint64_t count) {
    return "第 " + std::to_string(count) + " 次发送测试数据...";
}
