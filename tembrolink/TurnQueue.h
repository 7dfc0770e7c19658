#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "tembrolink/EventFlag.h"

// The threads that wait for a handle's turn, first come first served, each
// on a flag of its own: a turn given on wakes the one thread it goes to,
// not every thread in line. The flags are kept for the next waiters, so a
// handle makes one for each thread that waited at the same time, once. Not
// locked: the handle's lock covers it.
class TurnQueue {
  public:
    struct Waiter {
        std::unique_ptr<EventFlag> flag;
        // The turn is this waiter's now.
        bool given = false;
    };

    // Joins the end of the line: 0, or the negative errno of making a flag.
    int join(Waiter& waiter);
    // Leaves the line without the turn.
    void leave(Waiter& waiter);
    // The turn to the first in line (its flag raised): false when none waits.
    bool giveOn();
    // Once it has the turn or has left: its flag back for the next.
    void done(Waiter& waiter);

  private:
    std::deque<Waiter*> line;
    std::vector<std::unique_ptr<EventFlag>> spare;
};
