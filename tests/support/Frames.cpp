/*
 * Builds link frames and payloads with predictable content, and reads back the number that
 * standingFrame() puts in them.
 */
#include "tests/support/Frames.h"

#include <numeric>

#include "protocol/FrameCodec.h"

namespace tembro::test {

std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload) {
    return tembro::frame::encode(type, payload);
}

std::vector<uint8_t> counting(size_t n, uint8_t first) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> standingFrame(uint16_t type, uint32_t seq, size_t payloadLength) {
    std::vector<uint8_t> payload(payloadLength);
    for (size_t i = 0; i < payload.size(); ++i) {
        // With seq 258 the payload starts 0, 0, 1, 2; the next byte is (258 + 4) % 7 / 2 = 1.
        // Levels stay within 0 to 3.
        payload[i] = static_cast<uint8_t>(i < 4 ? seq >> (24 - 8 * i) : (seq + i) % 7 / 2);
    }
    return tembro::frame::encode(type, payload);
}

uint32_t seqOf(const std::vector<uint8_t>& frame) {
    uint32_t seq = 0;
    // Skips the four header bytes; a frame without payload gives 0.
    for (size_t i = 0; i < 4 && 4 + i < frame.size(); ++i) {
        seq = seq << 8 | frame[4 + i];
    }
    return seq;
}

}  // namespace tembro::test
