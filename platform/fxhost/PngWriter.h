#pragma once

#include <string>

#include "platform/fxhost/Canvas.h"

namespace fxhost {

// Writes a canvas as an 8-bit RGB PNG file; false with the reason in `error`.
bool writePng(const Canvas& canvas, const std::string& path, std::string& error);

}  // namespace fxhost
