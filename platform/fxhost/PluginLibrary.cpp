/*
 * Loads a plug-in and looks up its entry points, and fills in the public pointers only once all
 * four are found. A failed open therefore leaves them null, also when another library was open
 * before.
 */
#include "platform/fxhost/PluginLibrary.h"

#include <dlfcn.h>

namespace fxhost {

PluginLibrary::~PluginLibrary() {
    close();
}

// The pointers lead into the library, so they are cleared along with it.
void PluginLibrary::close() {
    if (handle != nullptr) {
        dlclose(handle);
    }
    handle = nullptr;
    registerPlugin = nullptr;
    initPlugin = nullptr;
    getPluginFrame = nullptr;
    pluginCleanup = nullptr;
    binMapping = nullptr;
}

bool PluginLibrary::open(const std::string& path, std::string& error) {
    close();
    // A bare file name would make dlopen search the library path instead of
    // loading the file the user named.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a run; RTLD_LOCAL
    // keeps the plug-in's names from serving libraries loaded later.
    void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    const auto find = [library](const char* name) { return dlsym(library, name); };
    void* entries[4] = {find("registerPlugin"), find("initPlugin"), find("getPluginFrame"),
                        find("pluginCleanup")};
    static const char* const kNames[4] = {"registerPlugin", "initPlugin", "getPluginFrame",
                                          "pluginCleanup"};
    std::string missing;
    for (int i = 0; i < 4; ++i) {
        if (entries[i] == nullptr) {
            missing += (missing.empty() ? "" : ", ") + std::string(kNames[i]);
        }
    }
    if (!missing.empty()) {
        // `handle` is not set yet, so close() would not unload this one.
        dlclose(library);
        error = path + " is not an effect plug-in: missing entry point(s) " + missing;
        return false;
    }
    handle = library;
    registerPlugin = reinterpret_cast<RegisterPluginFn>(entries[0]);
    initPlugin = reinterpret_cast<InitPluginFn>(entries[1]);
    getPluginFrame = reinterpret_cast<GetPluginFrameFn>(entries[2]);
    pluginCleanup = reinterpret_cast<PluginCleanupFn>(entries[3]);
    // Optional: null here is no error.
    binMapping = static_cast<const int*>(find("binMapping"));
    return true;
}

}  // namespace fxhost
