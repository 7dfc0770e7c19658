/*
 * Bounded first-in, first-out store of datagrams: push drops the oldest at the limit and raises
 * the flag, and the emptying pop lowers it.
 */
#include "tembrolink/KeptFrames.h"

#include <utility>

void KeptFrames::push(Datagram&& datagram) {
    if (frames.size() == TEMBROLINK_MAX_KEPT) {
        frames.pop_front();
        ++droppedCount;
    }
    frames.push_back(std::move(datagram));
    flag.raise();
}

bool KeptFrames::pop(Datagram& datagram) {
    if (frames.empty()) {
        return false;
    }
    datagram = std::move(frames.front());
    frames.pop_front();
    if (frames.empty()) {
        flag.lower();
    }
    return true;
}
