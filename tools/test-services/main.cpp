// test-services: one participant that plays the node's ten test services.
#include "Options.h"
#include "Run.h"
#include "ToolMain.h"

int main(int argc, char** argv) {
    test_services::Options options;
    if (const int status = test_services::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    return tools::run_tool("test-services",
                           [&options](tools::StopSignal& stop) { return test_services::run(options, stop); });
}
