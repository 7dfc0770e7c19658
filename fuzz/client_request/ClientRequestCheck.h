#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input through a client endpoint of the daemon, as the polling
// thread and the dispatcher's thread use it: one datagram from the client
// process is taken in by the endpoint's `receive` (what it returns is what
// `process` writes to the line, unchanged), then one frame from the line is
// delivered to the endpoint (what reaches the client process's socket is
// what goes back out). Both run on real sockets: the endpoints of the five
// clients of the client table are bound in a temporary directory of their
// own, once per process, with a socket in each client process's place.
//
// Rules: a frame client's request is the datagram, cut to 1284 bytes, and an
// empty datagram is no request; the border router's is a 0x0900 frame whose
// length field counts the payload, cut to 1280 bytes, after its 4-byte
// header, an empty payload included. A frame client gets every delivered
// frame as it is; the border router gets the payload of a 0x8901 frame (all
// bytes after the header, whatever the length field says) and nothing else.
//
// Input format: [client u8, index into the client table modulo 5]
// [datagram length u16 big-endian, modulo 1401][datagram bytes][the rest:
// the frame delivered to the client]. A short input gives a short datagram.
class ClientRequestCheck {
  public:
    static constexpr size_t kMaxDatagram = 1400;

    // The input for `datagram` from client `clientIndex`, then `delivered`.
    static std::vector<uint8_t> encode(uint8_t clientIndex, const std::vector<uint8_t>& datagram,
                                       const std::vector<uint8_t>& delivered);

    // An empty string when every rule held; else what went wrong.
    static std::string run(const uint8_t* data, size_t size);
};
