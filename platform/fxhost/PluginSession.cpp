/*
 * Ties the plug-in's set-up and cleanup to an object's lifetime; the library must outlive it.
 */
#include "platform/fxhost/PluginSession.h"

#include <cstdio>

#include "platform/fxhostutils/FxHostUtils.h"

namespace fxhost {

PluginSession::PluginSession(const PluginLibrary& library, std::ostream& out) : plugin(library) {
    out.flush();
    result = plugin.initPlugin();
    std::fflush(stdout);
}

PluginSession::~PluginSession() {
    plugin.pluginCleanup();
}

int PluginSession::frame(const uint8_t* bins, int binCount, PanelOutput_t* output) const {
    setFftBins(bins, binCount);
    // Stays -1 if the plug-in sets no count.
    int count = -1;
    plugin.getPluginFrame(output, &count, 0);
    return count;
}

}  // namespace fxhost
