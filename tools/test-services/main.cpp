// test-services: one participant that plays the node's ten test services.
#include <exception>
#include <string>

#include "Console.h"
#include "Format.h"
#include "Options.h"
#include "Run.h"
#include "StopSignal.h"

int main(int argc, char** argv) {
    test_services::Options options;
    if (const int status = test_services::parse_options(argc, argv, options); status >= 0) {
        return status;
    }
    try {
        tools::StopSignal stop;
        const int status = test_services::run(options, stop);
        // The bus client is gone by now: peers have heard that this participant left.
        if (stop.signal_number() != 0) {
            tools::end_by_signal(stop.signal_number());
        }
        return status;
    } catch (const std::exception& e) {
        tools::err_line("test-services: " + tools::one_line(e.what()));
        return 1;
    }
}
