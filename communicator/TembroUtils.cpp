#include "TembroUtils.h"

#include "LinkProtocol.h"

uint16_t TembroUtils::getTypeFromMessage(const unsigned char* frame) {
    return static_cast<uint16_t>(frame[0] * 256 + frame[1]);
}

uint16_t TembroUtils::getResponseTypeFromMessageType(uint16_t type) {
    return static_cast<uint16_t>(type ^ tembro::frame::kReplyBit);
}

uint16_t TembroUtils::getPayloadLengthFromMessage(const unsigned char* frame) {
    return static_cast<uint16_t>(frame[2] * 256 + frame[3]);
}

bool TembroUtils::isAcceptedHeader(uint16_t type, uint16_t payloadLength) {
    if (payloadLength > tembro::frame::kMaxPayloadLength) {
        return false;
    }
    return type != tembro::message::kBorderRouterData ||
           payloadLength >= tembro::message::kBorderRouterDataMinPayload;
}
