#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes typed as hex on the development tools' command lines and in
// simulator scripts.
class Hex {
  public:
    // Hex digits in pairs; blanks, tabs and colons between bytes are allowed.
    // False, with a message in `error` when given, for anything else.
    static bool parse(const std::string& text, std::vector<uint8_t>& bytes,
                      std::string* error = nullptr);
};
