#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// tembrocommd as a child of the benchmark, with a flag store of its own and
// its output in a log file. Stopped with SIGTERM and reaped when the object
// goes.
class DaemonProcess {
  public:
    DaemonProcess() = default;
    ~DaemonProcess();

    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // `command` is the daemon's path, after any launcher words (an emulator
    // and its options). False when it could not be started.
    bool start(const std::vector<std::string>& command, const std::string& flagDir,
               const std::string& logPath);
    void stop();

    // The process that runs the daemon: the launcher's, when there is one.
    pid_t pid() const { return child; }

  private:
    pid_t child = -1;
};
