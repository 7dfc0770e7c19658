/*
 * Builds frames by handing them to tembro::frame::encode, and payloads of ascending bytes:
 * counting(3, 254) gives 254, 255, 0.
 */
#include "Frames.h"

#include <numeric>

#include "FrameCodec.h"

namespace tembro::test {

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload) {
    return tembro::frame::encode(type, payload);
}

std::vector<uint8_t> counting(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

}  // namespace tembro::test
