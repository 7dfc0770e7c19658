#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <tembrolink.h>
#include "protocol/LinkProtocol.h"

// One datagram from the daemon as the library sorted it. The daemon never
// sends more than a whole frame; of a longer datagram (malformed) the first
// bytes are held.
struct Datagram {
    tembrolink_kind kind = TEMBROLINK_OTHER;
    // Bytes held in `bytes`.
    size_t length = 0;
    std::array<uint8_t, tembro::frame::kMaxLength> bytes{};
};
