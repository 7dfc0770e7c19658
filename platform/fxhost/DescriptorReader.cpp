/*
 * Splits a descriptor into type and value pairs, checking each field against the stated length
 * before copying it, and turns type numbers into words. A zero type byte ends the list and must
 * sit exactly at that length. On a refusal inside the list, the fields read so far stay in the
 * output.
 */
#include "platform/fxhost/DescriptorReader.h"

namespace fxhost {

bool readDescriptor(const uint8_t* bytes, size_t size, int length,
                    std::vector<DescriptorField>& fields, std::string& error) {
    fields.clear();
    // A length equal to size is refused too, since the closing byte is read at bytes[length].
    if (length < 0 || static_cast<size_t>(length) >= size) {
        error = "descriptor length " + std::to_string(length) + " does not fit the buffer";
        return false;
    }
    const size_t end = static_cast<size_t>(length);
    size_t offset = 0;
    while (offset < end) {
        if (bytes[offset] == 0) {
            error = "descriptor ends at offset " + std::to_string(offset) + ", before its length " +
                    std::to_string(length);
            return false;
        }
        // The first test keeps the length byte in range before it is read. With length 5, a field
        // at offset 0 with a 3-byte value ends at 5 and just fits.
        if (offset + 2 > end || offset + 2 + bytes[offset + 1] > end) {
            error = "descriptor field at offset " + std::to_string(offset) +
                    " runs past the length " + std::to_string(length);
            return false;
        }
        const size_t valueLength = bytes[offset + 1];
        fields.push_back(DescriptorField{
            bytes[offset],
            std::string(reinterpret_cast<const char*>(bytes + offset + 2), valueLength)});
        offset += 2 + valueLength;
    }
    if (bytes[end] != 0) {
        error = "descriptor has no closing zero byte at offset " + std::to_string(length);
        return false;
    }
    return true;
}

std::string descriptorFieldName(int type) {
    static const char* const kNames[] = {"identifier",  "name",    "author", "tags",
                                         "description", "version", "kind"};
    if (type >= 1 && type <= 7) {
        return kNames[type - 1];
    }
    return "type " + std::to_string(type);
}

}  // namespace fxhost
