#pragma once

#include <cstdint>

// The dispatcher's names for two readings of a link frame's header; the
// header itself is read by tembro::frame (FrameCodec.h), which everything
// else uses.
class TembroUtils {
  public:
    // Frame type from the first two bytes of a frame, big-endian.
    static uint16_t getTypeFromMessage(const unsigned char* frame);

    // The co-processor answers a frame of type T with type T XOR 0x8000.
    static uint16_t getResponseTypeFromMessageType(uint16_t type);
};
