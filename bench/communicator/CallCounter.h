#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

// strace -f -c on a running daemon, calls counted by name. With -p, -f
// attaches every thread of the process, not only the one the id names;
// start() waits until each thread shows the tracer.
class CallCounter {
  public:
    CallCounter() = default;
    ~CallCounter() { finish(nullptr); }
    CallCounter(const CallCounter&) = delete;
    CallCounter& operator=(const CallCounter&) = delete;

    bool start(pid_t traced, const std::string& output, std::string* error);

    // Detaches as an interrupt from the keyboard would, and reads strace's
    // summary into `calls` (name to count).
    bool finish(std::map<std::string, long>* calls);

    size_t threads() const { return threads_; }

  private:
    pid_t tracer_ = -1;
    size_t threads_ = 0;
    std::string output_;
};
