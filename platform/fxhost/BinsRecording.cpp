#include "platform/fxhost/BinsRecording.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fxhost {

namespace {

const char kMagic[] = "fxhost-bins 1 fps ";
// A header line is short; a file without a newline early on is not a recording.
constexpr size_t kMaxHeader = 64;

}  // namespace

std::string BinsRecording::header(double fps) {
    char line[kMaxHeader];
    // Seventeen digits give the double back exactly, so a replay's frame
    // times equal the session's.
    std::snprintf(line, sizeof line, "%s%.17g\n", kMagic, fps);
    return line;
}

bool BinsRecording::parse(const std::vector<uint8_t>& bytes, std::string& error) {
    rate = 0.0;
    bins.clear();
    trailing = 0;
    size_t newline = 0;
    while (newline < bytes.size() && newline < kMaxHeader && bytes[newline] != '\n') {
        ++newline;
    }
    const std::string magic(kMagic);
    const std::string line(bytes.begin(), bytes.begin() + static_cast<long>(newline));
    if (newline == bytes.size() || newline == kMaxHeader ||
        line.compare(0, magic.size(), magic) != 0) {
        error = "not a recording of fxhost's bins (no \"" + magic + "RATE\" line)";
        return false;
    }
    const char* number = line.c_str() + magic.size();
    char* end = nullptr;
    const double value = std::strtod(number, &end);
    if (end == number || *end != '\0' || !std::isfinite(value) || value < 1.0 || value > 240.0) {
        error = "the recording's frame rate '" + std::string(number) + "' is not 1 to 240";
        return false;
    }
    rate = value;
    const size_t body = bytes.size() - newline - 1;
    trailing = body % kBinsPerFrame;
    bins.assign(bytes.begin() + static_cast<long>(newline + 1),
                bytes.end() - static_cast<long>(trailing));
    return true;
}

}  // namespace fxhost
