#pragma once

#include <ostream>

#include "platform/fxhost/FxHostOptions.h"

namespace fxhost {

// The fxhost command line.
class FxHostCommandLine {
  public:
    // Fills `options` from argv. Returns ToolCommandLine::kProceed, or the
    // exit status after printing the help or version to `out` or the refusal
    // to `err`.
    static int parse(int argc, const char* const* argv, FxHostOptions& options, std::ostream& out,
                     std::ostream& err);
};

}  // namespace fxhost
