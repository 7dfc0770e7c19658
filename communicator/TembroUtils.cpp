#include "TembroUtils.h"

#include "FrameCodec.h"
#include "LinkProtocol.h"

uint16_t TembroUtils::getTypeFromMessage(const unsigned char* frame) {
    return tembro::frame::readType(frame);
}

uint16_t TembroUtils::getResponseTypeFromMessageType(uint16_t type) {
    return static_cast<uint16_t>(type ^ tembro::frame::kReplyBit);
}

uint16_t TembroUtils::getPayloadLengthFromMessage(const unsigned char* frame) {
    return tembro::frame::readPayloadLength(frame);
}

bool TembroUtils::isAcceptedHeader(uint16_t type, uint16_t payloadLength) {
    return tembro::frame::isAcceptedHeader(type, payloadLength);
}
