#pragma once

#include <cstdint>
#include <ostream>

#include <FxHost.h>
#include "platform/fxhost/PluginLibrary.h"

namespace fxhost {

// A plug-in between its set-up and its cleanup, its three calls of a run:
// initPlugin when the session is made, getPluginFrame for each frame, and
// pluginCleanup when the session goes, so that every way out of a run cleans
// the plug-in up exactly once.
class PluginSession {
  public:
    // What the plug-in prints itself lands in its place among the lines of
    // `out`.
    PluginSession(const PluginLibrary& plugin, std::ostream& out);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // What initPlugin returned.
    int initResult() const { return result; }

    // One frame: the plug-in gets `bins` through its host calls and writes
    // its records into `output`; returns the record count it gave.
    int frame(const uint8_t* bins, int binCount, PanelOutput_t* output) const;

  private:
    const PluginLibrary& plugin;
    int result;
};

}  // namespace fxhost
