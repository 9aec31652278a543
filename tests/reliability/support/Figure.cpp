#include "Figure.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace rel {

void figure(const std::string& text) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string line = "[figure] ";
    if (info != nullptr) {
        line += std::string(info->test_suite_name()) + "." + info->name() + ": ";
    }
    line += text + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace rel
