#pragma once

// A descriptor that one thread makes readable to end another thread's wait
// early: the waiter puts it into its poll beside the descriptors it waits
// on. Signalled, it stays readable until cleared, so a signal that comes
// before the wait begins is not lost.
class WakeupEvent {
  public:
    WakeupEvent();
    ~WakeupEvent();

    WakeupEvent(const WakeupEvent&) = delete;
    WakeupEvent& operator=(const WakeupEvent&) = delete;

    void signal();
    void clear();

    // For poll (POLLIN); -1 when the system gave no descriptor, in which
    // case waits simply run to their own end.
    int descriptor() const { return fd; }

  private:
    int fd = -1;
};
