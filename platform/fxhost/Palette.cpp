/*
 * Turns colour text into RGB_t values and back again. A palette is cut at its commas and each
 * piece goes through the single-colour parser, which alone decides what a colour may look like. A
 * refused colour leaves the caller's value as it was, while a refused palette comes back empty,
 * even when earlier entries were good.
 */
#include "platform/fxhost/Palette.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace fxhost {

namespace {

std::string trimmed(const std::string& text) {
    const auto notBlank = [](unsigned char c) { return std::isspace(c) == 0; };
    auto begin = std::find_if(text.begin(), text.end(), notBlank);
    // base() turns the last non-blank, found from the back, into the position just past it. In a
    // blank text the two searches pass each other, and the test below then gives an empty string.
    auto end = std::find_if(text.rbegin(), text.rend(), notBlank).base();
    return begin < end ? std::string(begin, end) : std::string();
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool parseColour(const std::string& text, RGB_t& colour) {
    std::string hex = trimmed(text);
    if (!hex.empty() && hex[0] == '#') {
        hex.erase(0, 1);
    }
    if (hex.size() != 6) {
        return false;
    }
    int component[3];
    for (int i = 0; i < 3; ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        component[i] = high * 16 + low;
    }
    colour = RGB_t{component[0], component[1], component[2]};
    return true;
}

bool parsePalette(const std::string& text, std::vector<RGB_t>& colours, std::string& error) {
    colours.clear();
    if (trimmed(text).empty()) {
        return true;
    }
    size_t start = 0;
    // A comma must be followed by another entry, so "#ff0000," is refused at entry 2, which is
    // empty.
    for (int entry = 1;; ++entry) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        RGB_t colour{};
        if (!parseColour(item, colour)) {
            error = "palette entry " + std::to_string(entry) + " '" + trimmed(item) +
                    "' is not a colour (#rrggbb)";
            colours.clear();
            return false;
        }
        colours.push_back(colour);
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

std::string formatColour(const RGB_t& colour) {
    // Clamping keeps each component at two digits, so '#', six digits and the closing null fill
    // `text` exactly.
    const auto clamp = [](int v) { return std::min(255, std::max(0, v)); };
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", clamp(colour.red), clamp(colour.green),
                  clamp(colour.blue));
    return text;
}

}  // namespace fxhost
