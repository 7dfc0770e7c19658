#pragma once

#include <signal.h>

#include <atomic>

namespace fxhost {

// Ctrl-C (SIGINT) and SIGTERM as an event a run can wait on: while the object
// lives, either signal marks it raised and makes fd() readable, so a wait on
// descriptors wakes at once. Only one may live at a time; the previous
// handlers come back when it goes.
class StopSignal {
  public:
    StopSignal();
    ~StopSignal();

    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool raised() const { return raisedFlag.load(); }
    // Readable once a signal came; -1 when the pipe could not be made.
    int fd() const { return readFd; }

  private:
    static void onSignal(int signal);

    static std::atomic<bool> raisedFlag;
    static std::atomic<int> writeFd;
    int readFd = -1;
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

}  // namespace fxhost
