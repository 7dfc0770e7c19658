// An effect plug-in that says on standard output when the host sets it up and
// when it cleans it up, so that a test sees whether every way out of a run
// cleans up, and only once. Its frames give no records, or the count in
// WITNESS_COUNT (-1 breaks the host's rules).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <FxHost.h>

extern "C" {
FXHOST_API int registerPlugin(char* descriptor) {
    // One field, the name, and the closing zero byte.
    const char name[] = "Witness";
    descriptor[0] = 2;
    descriptor[1] = static_cast<char>(sizeof name - 1);
    std::memcpy(descriptor + 2, name, sizeof name);
    return static_cast<int>(2 + sizeof name - 1);
}
FXHOST_API int initPlugin() {
    std::printf("witness: initPlugin\n");
    std::fflush(stdout);
    return 0;
}
FXHOST_API void getPluginFrame(PanelOutput_t* /*frames*/, int* nFrames, int /*unused*/) {
    const char* count = std::getenv("WITNESS_COUNT");
    *nFrames = count != nullptr ? std::atoi(count) : 0;
}
FXHOST_API void pluginCleanup() {
    std::printf("witness: pluginCleanup\n");
    std::fflush(stdout);
}
}
