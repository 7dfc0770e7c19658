#include "TembroClientOTBR.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "TembroUtils.h"

TembroClientOTBR::TembroClientOTBR(std::string destPath, std::string bindPath,
                                   TembroCommunicator& dispatcher)
    : TembroClient(std::move(destPath), std::move(bindPath), dispatcher) {}

TembroClientOTBR::TembroClientOTBR(std::string destPath, std::string bindPath,
                                   TembroCommunicator& dispatcher,
                                   std::vector<uint16_t> messageTypes)
    : TembroClient(std::move(destPath), std::move(bindPath), dispatcher, std::move(messageTypes)) {}

int TembroClientOTBR::send(const unsigned char* data, unsigned int len) {
    if (len < TembroCommunicator::kHeaderLength ||
        TembroUtils::getTypeFromMessage(data) != kForwardedType) {
        return 0;
    }
    return sendDatagram(data + TembroCommunicator::kHeaderLength,
                        len - TembroCommunicator::kHeaderLength);
}

int TembroClientOTBR::receive(unsigned char* buf, unsigned int size) {
    // One buffer for the class: only the polling thread receives.
    static unsigned char payload[TembroCommunicator::kMaxPayloadLength];

    if (size < TembroCommunicator::kHeaderLength) {
        return -1;
    }
    if (!waitReadable()) {
        return 0;
    }
    const ssize_t received = recvfrom(fd(), payload, sizeof payload, 0, nullptr, nullptr);
    if (received < 0) {
        return static_cast<int>(received);
    }
    // A caller's buffer smaller than a whole frame gets a shorter frame rather
    // than an overrun.
    const size_t copied =
        std::min<size_t>(static_cast<size_t>(received), size - TembroCommunicator::kHeaderLength);
    buf[0] = static_cast<unsigned char>(kRequestType >> 8);
    buf[1] = static_cast<unsigned char>(kRequestType & 0xFF);
    buf[2] = static_cast<unsigned char>(copied >> 8);
    buf[3] = static_cast<unsigned char>(copied & 0xFF);
    std::memcpy(buf + TembroCommunicator::kHeaderLength, payload, copied);
    return static_cast<int>(TembroCommunicator::kHeaderLength + copied);
}
