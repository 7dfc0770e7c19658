// Looks like the start of an effect plug-in, but lacks getPluginFrame and
// pluginCleanup: a host must refuse it.
#define EXPORTED __attribute__((visibility("default")))

extern "C" {
EXPORTED int registerPlugin(char* descriptor) {
    descriptor[0] = 0;
    return 0;
}
EXPORTED int initPlugin() {
    return 0;
}
}
