#include "link/TembroUtils.h"

#include "protocol/FrameCodec.h"

uint16_t TembroUtils::getTypeFromMessage(const unsigned char* frame) {
    return tembro::frame::readType(frame);
}

uint16_t TembroUtils::getResponseTypeFromMessageType(uint16_t type) {
    return tembro::frame::replyType(type);
}
