#pragma once

#include <cstddef>

namespace fxhost {

// A file compiled into the program (cmake/TembroEmbed.cmake), served as it is.
struct EmbeddedFile {
    const char* path;  // the path it is served at: "/", "/live.js", ...
    const char* contentType;
    const unsigned char* bytes;
    size_t size;
};

// The live view's page: its HTML, style sheet and script (platform/fxhost/live).
extern const EmbeddedFile kLivePage[];
extern const size_t kLivePage_count;

}  // namespace fxhost
