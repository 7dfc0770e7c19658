// The driver stand-in in a build without FUSE: it never opens.
#include "platform/tembrodriver/TembroDriver.h"

TembroDriver::TembroDriver(const DriverOptions& options) : options_(options), line_(options) {}

TembroDriver::~TembroDriver() = default;

bool TembroDriver::open(std::string* error) {
    if (error != nullptr) {
        *error = "the driver stand-in is not built here (it needs libfuse3)";
    }
    return false;
}

void TembroDriver::close() {}

void TembroDriver::setFailing(bool failing) {
    failing_ = failing;
}
