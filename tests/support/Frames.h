#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tembro::test {

// A whole link frame: header (type and payload length, big-endian), then the
// payload. The one frame builder of the tests.
std::vector<uint8_t> frame(uint16_t type, const std::vector<uint8_t>& payload = {});

// `n` bytes counting up from `first` (wrapping), a payload whose every byte
// shows where it came from.
std::vector<uint8_t> counting(size_t n, uint8_t first = 0);

// Standing frame number `seq` of `type` with `payloadLength` bytes (at least
// 4): the number first, then levels (small values and zeros, as a quiet
// spectrum gives).
std::vector<uint8_t> standingFrame(uint16_t type, uint32_t seq, size_t payloadLength);

// The number of a frame standingFrame made, from its first payload bytes.
uint32_t seqOf(const std::vector<uint8_t>& frame);

}  // namespace tembro::test
