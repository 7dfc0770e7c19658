#include "TembroUtils.h"

uint16_t TembroUtils::getTypeFromMessage(const unsigned char* frame) {
    return static_cast<uint16_t>(frame[0] * 256 + frame[1]);
}

uint16_t TembroUtils::getResponseTypeFromMessageType(uint16_t type) {
    return static_cast<uint16_t>(type ^ 0x8000);
}
