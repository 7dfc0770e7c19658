#pragma once

#include <ostream>

#include "platform/fxhost/FxHostOptions.h"

namespace fxhost {

// Loads the plug-in, describes it, sets it up on the layout and, when an
// input is given, runs its frames: each frame's bins from the source
// (BinsSource), the plug-in's call, its records to every output asked for
// (FrameSink). Live input is rendered as it comes; SIGINT or SIGTERM ends a
// run early, as cleanly as its end. The plug-in is cleaned up on every way out
// once it is set up.
// Exit status: 0 done, 1 input refused, 3 the plug-in broke the host's rules.
int runFxHost(const FxHostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace fxhost
