#include <iostream>

#include "FxHostApp.h"

int main(int argc, char** argv) {
    fxhost::FxHostOptions options;
    std::string error;
    if (!fxhost::parseFxHostOptions(argc, argv, options, error)) {
        std::cerr << "fxhost: " << error << "\n" << fxhost::fxhostUsage();
        return 2;
    }
    return fxhost::runFxHost(options, std::cout, std::cerr);
}
