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

}  // namespace tembro::test
