#pragma once

#include <cstdint>

// Reads the header of a link frame: type (16-bit big-endian) and the type of
// the reply to it.
class TembroUtils {
  public:
    // Frame type from the first two bytes of a frame, big-endian.
    static uint16_t getTypeFromMessage(const unsigned char* frame);

    // The co-processor answers a frame of type T with type T XOR 0x8000.
    static uint16_t getResponseTypeFromMessageType(uint16_t type);
};
