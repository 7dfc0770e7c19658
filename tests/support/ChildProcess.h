#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/LineLog.h"

namespace tembro::test {

// A program of the build started as a child process, its standard output
// collected line by line. Standard error is left to the test's own, unless
// it is asked for too. On a cross build the command is prefixed with the
// emulator. The child is stopped (SIGTERM, then SIGKILL) when the object
// goes.
class ChildProcess {
  public:
    using Environment = std::vector<std::pair<std::string, std::string>>;
    enum class Collect { Output, OutputAndErrors };

    ChildProcess() = default;
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` (a name in the build's bin directory, or a path) with
    // `args`, the test's environment plus `env`. False on failure.
    bool start(const std::string& program, const std::vector<std::string>& args = {},
               const Environment& env = {}, Collect collect = Collect::Output);

    LineLog& output() { return output_; }
    pid_t pid() const { return pid_; }

    // The exit status (or 128 + signal number) once the child has ended
    // within `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Stops the child (SIGTERM, then SIGKILL after a grace period) and waits.
    void stop();

  private:
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    LineLog output_;
};

// Path of a program of the build.
std::string programPath(const std::string& name);
// Emulator command words for the build's programs (empty on a native build).
std::vector<std::string> launcherWords();

}  // namespace tembro::test
