#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/TembroClient.h"

// The client endpoint of the border router, which speaks bare payloads rather
// than link frames. Each datagram it sends becomes a request frame of type
// 0x0900; of the frames delivered to it, only those of type 0x8901 reach it,
// as their payload without the header.
class TembroClientOTBR : public TembroClient {
  public:
    TembroClientOTBR(std::string destPath, std::string bindPath, TembroCommunicator& dispatcher);
    TembroClientOTBR(std::string destPath, std::string bindPath, TembroCommunicator& dispatcher,
                     std::vector<uint16_t> messageTypes);

    // Forwards the payload of a 0x8901 frame, as a standing frame is
    // forwarded; any other frame is dropped and 0 returned.
    int send(const unsigned char* data, unsigned int len) override;
    // Waits up to 1 ms for a payload datagram and returns a whole 0x0900
    // frame around it in `buf` (header + payload length), 0 when none came,
    // negative on a receive error. A full frame needs `size` >= 1284.
    int receive(unsigned char* buf, unsigned int size) override;
    tembro::LocalClient::Speaks speaks() const override {
        return tembro::LocalClient::Speaks::Payloads;
    }

  protected:
    // Of a 0x8901 frame, its payload; of any other (its own reply among
    // them, which still ends its wait), nothing: NotForwarded.
    tembro::capture::Outcome forward(const unsigned char* data, unsigned int len,
                                     ClientOutlet::Kind kind) override;
};
