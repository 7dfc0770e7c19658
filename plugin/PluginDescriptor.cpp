#include <cstdio>
#include <cstring>
#include <string>

#include "plugin/RetroBarSpectrum.h"

namespace {

// Type-length-value fields: a type byte, a length byte, the ASCII value
// without a terminating zero.
struct DescriptorField {
    unsigned char type;
    const char* value;
};

constexpr unsigned char kAuthorType = 3;

constexpr DescriptorField kFields[] = {
    {1, "3d7b91c0-5e2a-4f86-9c1d-a04b7e6f2318"},
    {2, "Retro Bar Spectrum"},
    {kAuthorType, "Jorvel"},
    {4, "party, electronic, vibrant, pop"},
    {5,
     "An ode to the old school music visualizer. Your palette colors will be assigned left to "
     "right. Depending on your layout, colors may not all show up for larger palettes."},
    {6, "3.0"},
    {7, "tembro"},
};

// Bytes of all fields, without the closing zero byte; the host relies on it.
constexpr int kFieldsLength = 282;

constexpr int fieldsLength() {
    int total = 0;
    for (const DescriptorField& field : kFields) {
        // Two header bytes precede each value: the 36-character first one takes 38, so the second
        // field starts at offset 38.
        total += 2 + static_cast<int>(std::char_traits<char>::length(field.value));
    }
    return total;
}
static_assert(fieldsLength() == kFieldsLength, "descriptor fields changed length");

}  // namespace

int registerPlugin(char* descriptor) {
    int offset = 0;
    for (const DescriptorField& field : kFields) {
        const size_t length = std::strlen(field.value);
        descriptor[offset] = static_cast<char>(field.type);
        // One byte holds the length, so a value must stay within 255 characters; the static_assert
        // checks only the total.
        descriptor[offset + 1] = static_cast<char>(length);
        if (field.type == kAuthorType) {
            std::printf("len%d\n", static_cast<int>(length));
        }
        std::memcpy(descriptor + offset + 2, field.value, length);
        offset += 2 + static_cast<int>(length);
    }
    descriptor[offset] = '\0';
    return kFieldsLength;
}
