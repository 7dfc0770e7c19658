#pragma once

#include <ostream>

#include "FxHostOptions.h"

namespace fxhost {

// Loads the plug-in, describes it, sets it up on the layout and, when a
// signal, a sound file or raw audio on standard input is given, runs its
// frames and writes the pictures. Standard input is rendered as it comes;
// SIGINT or SIGTERM ends a run early, as cleanly as its end.
// Exit status: 0 done, 1 input refused, 3 the plug-in broke the host's rules.
int runFxHost(const FxHostOptions& options, std::ostream& out, std::ostream& err);

}  // namespace fxhost
