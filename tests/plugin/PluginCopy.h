#pragma once

#include <cstdint>
#include <string>

#include <FxHost.h>

// A freshly loaded copy of the built plug-in. The plug-in's state lives in
// library-wide variables and its first frame comes only once per load, so
// every copy is loaded from its own file and starts from the state of a
// freshly loaded library. All copies share the one libFxHostUtils of the test
// process, so the test feeds them through the host's set-up calls.
class PluginCopy {
  public:
    PluginCopy();
    ~PluginCopy();
    PluginCopy(const PluginCopy&) = delete;
    PluginCopy& operator=(const PluginCopy&) = delete;

    bool loaded() const { return handle != nullptr; }
    const std::string& error() const { return loadError; }

    // Path of the built library.
    static std::string builtPath();

    RegisterPluginFn registerPlugin = nullptr;
    InitPluginFn initPlugin = nullptr;
    GetPluginFrameFn getPluginFrame = nullptr;
    PluginCleanupFn pluginCleanup = nullptr;

    LayoutPanel* (*getPanelForId)(int) = nullptr;
    bool (*compPanelYPosition)(const int&, const int&) = nullptr;
    float (*getSlicePercentage)(int, int, bool) = nullptr;
    int (*addToRunningMax)(int, int, int) = nullptr;
    void (*getColorForPanelSlice)(int, int*, int*, int*) = nullptr;
    int32_t* binMapping = nullptr;

  private:
    template <typename T>
    bool resolve(const char* name, T* target);

    void* handle = nullptr;
    std::string loadError;
};
