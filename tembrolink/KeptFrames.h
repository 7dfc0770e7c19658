#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tembrolink/Datagram.h"
#include "tembrolink/EventFlag.h"

// The frames a handle keeps for its next receive, in order, at most
// TEMBROLINK_MAX_KEPT: the oldest go beyond, counted. Its flag is readable
// while any is kept, so that the handle's descriptor shows them. Not locked:
// the handle's lock covers it.
class KeptFrames {
  public:
    // 0, or the negative errno of making the flag.
    int open() { return flag.open(); }

    void push(Datagram&& datagram);
    // The oldest into `datagram`; false when none is kept.
    bool pop(Datagram& datagram);

    size_t size() const { return frames.size(); }
    uint64_t dropped() const { return droppedCount; }
    int descriptor() const { return flag.descriptor(); }

  private:
    std::deque<Datagram> frames;
    uint64_t droppedCount = 0;
    EventFlag flag;
};
