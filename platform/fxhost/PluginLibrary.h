#pragma once

#include <string>

#include <FxHost.h>

namespace fxhost {

// An effect plug-in loaded with dlopen: its four entry points and, where it
// exports one, its bin-to-slot table. Unloaded when destroyed.
class PluginLibrary {
  public:
    static constexpr int kBinMappingSize = 32;

    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Refuses (false, reason in `error`) a file that does not load or a
    // library that lacks any of the four entry points.
    bool open(const std::string& path, std::string& error);

    RegisterPluginFn registerPlugin = nullptr;
    InitPluginFn initPlugin = nullptr;
    GetPluginFrameFn getPluginFrame = nullptr;
    PluginCleanupFn pluginCleanup = nullptr;
    // kBinMappingSize entries, or null when the library exports none.
    const int* binMapping = nullptr;

  private:
    void close();

    void* handle = nullptr;
};

}  // namespace fxhost
