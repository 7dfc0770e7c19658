#pragma once

#include <string>
#include <vector>

#include <FxHost.h>

namespace fxhost {

// Parses one colour, "#rrggbb" or "rrggbb" (hex digits of either case,
// surrounding blanks ignored).
bool parseColour(const std::string& text, RGB_t& colour);

// Parses a palette: colours separated by commas, e.g. "#ff0000,#00ff00". An
// empty or blank text is a palette of no colours. On a bad entry returns
// false and says which one in `error`.
bool parsePalette(const std::string& text, std::vector<RGB_t>& colours, std::string& error);

// "#rrggbb" of a colour, components clamped to 0..255.
std::string formatColour(const RGB_t& colour);

}  // namespace fxhost
