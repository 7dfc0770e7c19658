#pragma once

#include "tembrolink/FileDescriptor.h"

// A descriptor that is readable exactly while a condition of its owner
// holds (frames kept, the request's turn free, its reply come), so that a
// thread can wait for the condition in poll beside sockets, where a signal
// still ends its wait. Raising and lowering cost a system call only when the
// state changes. Not locked: the owner changes it under its own lock.
class EventFlag {
  public:
    // 0, or the negative errno of making the descriptor.
    int open();

    void raise();
    void lower();
    bool raised() const { return up; }
    int descriptor() const { return fd.get(); }

  private:
    FileDescriptor fd;
    bool up = false;
};
