#pragma once

// Packing and reading of a link frame's header, and whole frames for the
// tools and tests: the one reader of headers. The daemon, the simulator, the
// client tool and the tests all build and read frames with these; the
// daemon's TembroUtils gives two of them the names its dispatcher uses.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/LinkProtocol.h"

namespace tembro::frame {

inline void writeHeader(unsigned char* out, uint16_t type, uint16_t payloadLength) {
    out[0] = static_cast<unsigned char>(type >> 8);
    out[1] = static_cast<unsigned char>(type & 0xFF);
    out[2] = static_cast<unsigned char>(payloadLength >> 8);
    out[3] = static_cast<unsigned char>(payloadLength & 0xFF);
}

inline uint16_t readType(const unsigned char* frame) {
    return static_cast<uint16_t>(frame[0] << 8 | frame[1]);
}

// The type of the co-processor's reply to a frame of `type`.
constexpr uint16_t replyType(uint16_t type) {
    return static_cast<uint16_t>(type ^ kReplyBit);
}

inline uint16_t readPayloadLength(const unsigned char* frame) {
    return static_cast<uint16_t>(frame[2] << 8 | frame[3]);
}

// Whether the daemon reads on after this header: no payload above the
// maximum, and the border router's data type never with fewer bytes than
// it needs.
inline bool isAcceptedHeader(uint16_t type, uint16_t payloadLength) {
    if (payloadLength > kMaxPayloadLength) {
        return false;
    }
    return type != message::kBorderRouterData ||
           payloadLength >= message::kBorderRouterDataMinPayload;
}

// Header and payload in one buffer. The length field holds the payload's
// size modulo 65536: tools that send faulty frames on purpose build the
// header themselves.
inline std::vector<uint8_t> encode(uint16_t type, const uint8_t* payload, size_t length) {
    std::vector<uint8_t> bytes(kHeaderLength + length);
    writeHeader(bytes.data(), type, static_cast<uint16_t>(length));
    for (size_t i = 0; i < length; ++i) {
        bytes[kHeaderLength + i] = payload[i];
    }
    return bytes;
}

inline std::vector<uint8_t> encode(uint16_t type, const std::vector<uint8_t>& payload) {
    return encode(type, payload.data(), payload.size());
}

}  // namespace tembro::frame
