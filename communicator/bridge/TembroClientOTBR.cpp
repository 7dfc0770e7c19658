#include "bridge/TembroClientOTBR.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/TembroUtils.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

using tembro::frame::kHeaderLength;

TembroClientOTBR::TembroClientOTBR(std::string destPath, std::string bindPath,
                                   TembroCommunicator& dispatcher)
    : TembroClient(std::move(destPath), std::move(bindPath), dispatcher) {}

TembroClientOTBR::TembroClientOTBR(std::string destPath, std::string bindPath,
                                   TembroCommunicator& dispatcher,
                                   std::vector<uint16_t> messageTypes)
    : TembroClient(std::move(destPath), std::move(bindPath), dispatcher, std::move(messageTypes)) {}

int TembroClientOTBR::send(const unsigned char* data, unsigned int len) {
    using tembro::capture::Outcome;
    const Outcome outcome = forward(data, len, ClientOutlet::Kind::Standing);
    if (outcome == Outcome::NotForwarded) {
        return 0;
    }
    return outcome == Outcome::Delivered || outcome == Outcome::Queued
               ? static_cast<int>(len - kHeaderLength)
               : -1;
}

tembro::capture::Outcome TembroClientOTBR::forward(const unsigned char* data, unsigned int len,
                                                   ClientOutlet::Kind kind) {
    if (len < kHeaderLength ||
        TembroUtils::getTypeFromMessage(data) != tembro::message::kBorderRouterData) {
        return tembro::capture::Outcome::NotForwarded;
    }
    return TembroClient::forward(data + kHeaderLength, len - kHeaderLength, kind);
}

int TembroClientOTBR::receive(unsigned char* buf, unsigned int size) {
    // One buffer for the class: only the polling thread receives.
    static unsigned char payload[tembro::frame::kMaxPayloadLength];

    if (size < kHeaderLength) {
        return -1;
    }
    if (fd() < 0) {
        return 0;
    }
    // MSG_TRUNC: the datagram's whole size, to count one that is cut.
    const ssize_t received = recvfrom(fd(), payload, sizeof payload, MSG_TRUNC, nullptr, nullptr);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : static_cast<int>(received);
    }
    const size_t kept = std::min<size_t>(static_cast<size_t>(received), sizeof payload);
    countDatagramShape(payload, static_cast<size_t>(received), kept, false);
    // A caller's buffer smaller than a whole frame gets a shorter frame rather
    // than an overrun.
    const size_t copied = std::min<size_t>(kept, size - kHeaderLength);
    tembro::frame::writeHeader(buf, tembro::message::kBorderRouterRequest,
                               static_cast<uint16_t>(copied));
    std::memcpy(buf + kHeaderLength, payload, copied);
    return static_cast<int>(kHeaderLength + copied);
}
