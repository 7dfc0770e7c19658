#pragma once

#include <vector>

#include "platform/fxhost/BinsSource.h"
#include "platform/fxhost/FrameSink.h"

namespace fxhost {

// The kinds of input and output this fxhost is built with, in the order the
// build lists them (platform/fxhost/CMakeLists.txt writes FxHostKinds.cpp).
std::vector<const SourceKind*> builtSourceKinds();
std::vector<const SinkKind*> builtSinkKinds();

}  // namespace fxhost
