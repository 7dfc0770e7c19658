#pragma once

#include <string>
#include <thread>

#include "tests/support/LineLog.h"

namespace tembro::test {

// Redirects this process's standard output into a LineLog for its lifetime,
// so that lines printed by code under test on any thread can be waited for.
// Waiting flushes stdout, whatever its buffering.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    LineLog& lines() { return log_; }
    // Flushes stdout and waits until what was printed so far has been read.
    void sync();

  private:
    int savedStdout_ = -1;
    int readFd_ = -1;
    std::thread reader_;
    LineLog log_;
};

}  // namespace tembro::test
