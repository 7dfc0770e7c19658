#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

struct DescriptorField {
    int type;
    std::string value;
};

// Walks a plug-in descriptor: type byte, length byte, value, repeated up to
// the closing zero byte, which must stand at `length` (what registerPlugin
// returned). Refuses a field that runs past `length` or a missing end.
bool readDescriptor(const uint8_t* bytes, size_t size, int length,
                    std::vector<DescriptorField>& fields, std::string& error);

// What a field type means: "identifier", "name", ... or "type N".
std::string descriptorFieldName(int type);

}  // namespace fxhost
