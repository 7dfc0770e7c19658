// libFuzzer entry point: every input goes through the same checks as the
// corpus replay test; a broken rule aborts with what broke.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/plugin_frames/PluginFramesCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = PluginFramesCheck::run(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "plug-in frames: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
