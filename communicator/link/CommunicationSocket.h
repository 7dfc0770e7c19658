#pragma once

#include <cstdint>

// A byte transport that the link dispatcher writes frames to and reads them from.
class CommunicationSocket {
  public:
    virtual ~CommunicationSocket() = default;

    // Writes all `length` bytes; returns the number written.
    virtual int32_t send(const unsigned char* data, int32_t length) = 0;
    // Reads up to `length` bytes, giving up after the inter-byte timeout;
    // returns the number read.
    virtual int32_t receive(unsigned char* buffer, int32_t length) = 0;
    // Sets the inter-byte timeout; 0 on success, -1 when out of range.
    virtual int32_t setTimeout(uint32_t seconds, uint32_t milliseconds) = 0;
};
