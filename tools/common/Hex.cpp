/*
 * Turns typed hex into bytes in one pass, holding a first digit until its partner comes. Empty or
 * separator-only text succeeds with no bytes; after a refusal, `bytes` keeps the pairs decoded
 * before it.
 */
#include "tools/common/Hex.h"

namespace {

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

bool fail(std::string* error, const std::string& message) {
    if (error != nullptr) {
        *error = message;
    }
    return false;
}

}  // namespace

bool Hex::parse(const std::string& text, std::vector<uint8_t>& bytes, std::string* error) {
    bytes.clear();
    // -1 means no digit is waiting, which 0 could not say, being a digit's value itself.
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == '\t') {
            // A separator may not split a pair: "1 2" is refused at position 1.
            if (high >= 0) {
                return fail(error,
                            "bad hex: odd number of digits before position " + std::to_string(i));
            }
            continue;
        }
        const int value = hexValue(c);
        if (value < 0) {
            return fail(error,
                        std::string("bad hex: '") + c + "' at position " + std::to_string(i));
        }
        if (high < 0) {
            high = value;
        } else {
            // "3f" gives 3 << 4 | 15, which is 63.
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) {
        return fail(error, "bad hex: odd number of digits");
    }
    return true;
}
