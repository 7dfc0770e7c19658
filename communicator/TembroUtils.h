#pragma once

#include <cstdint>

// Reads the header of a link frame: its type, the type of the reply to it,
// its payload length, and whether the daemon accepts it.
class TembroUtils {
  public:
    // Frame type from the first two bytes of a frame, big-endian.
    static uint16_t getTypeFromMessage(const unsigned char* frame);

    // The co-processor answers a frame of type T with type T XOR 0x8000.
    static uint16_t getResponseTypeFromMessageType(uint16_t type);

    // Payload length from bytes 2 and 3 of a frame, big-endian.
    static uint16_t getPayloadLengthFromMessage(const unsigned char* frame);

    // Whether a received header is read on: no payload above the maximum,
    // and the border router's data type never with fewer than its minimum.
    static bool isAcceptedHeader(uint16_t type, uint16_t payloadLength);
};
