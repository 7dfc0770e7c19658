/*
 * Parses the command line and runs the host with the result; a status other than kProceed becomes
 * the exit code at once.
 */
#include <iostream>

#include "platform/fxhost/FxHostApp.h"
#include "platform/fxhost/FxHostCommandLine.h"
#include "toolcli/ToolCommandLine.h"

int main(int argc, char** argv) {
    fxhost::FxHostOptions options;
    const int status = fxhost::FxHostCommandLine::parse(argc, argv, options, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
    }
    return fxhost::runFxHost(options, std::cout, std::cerr);
}
