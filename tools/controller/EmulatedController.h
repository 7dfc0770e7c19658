#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/controller/ShellSession.h"

// The emulated controller, seen from the host: qemu-system-mipsel as a Malta
// board with one MIPS 24Kc core, booting the kernel and the test image
// that scripts/device-image.sh made. Its first UART (ttyS0) is the console, a
// ShellSession; its second (ttyS1), which the serial driver's module serves
// as /proc/tembro_driver, is a unix socket the emulator listens on, for the
// co-processor simulator to connect to (TembroSim::openLine).
//
// The guest boots with "tembro=test": its console is a shell that does not
// echo or prompt, and says "@@ready" once it takes commands.
class EmulatedController {
  public:
    using Result = ShellSession::Result;

    // `imageDir` holds vmlinuz and the test image test.cpio.gz; the line's socket is
    // made in `scratchDir`.
    EmulatedController(std::string imageDir, std::string scratchDir);
    ~EmulatedController();

    EmulatedController(const EmulatedController&) = delete;
    EmulatedController& operator=(const EmulatedController&) = delete;

    // Starts the emulator and waits until the guest's console takes commands.
    // False with `error` set when the emulator cannot start or the guest does
    // not get there within `timeout`.
    bool boot(std::chrono::seconds timeout, std::string* error);
    // The co-processor's end of ttyS1.
    const std::string& linePath() const { return linePath_; }

    // Runs one shell command line in the guest.
    Result run(const std::string& command, std::chrono::milliseconds timeout) {
        return console_.run(command, timeout);
    }
    // Every line the console printed so far (boot messages included).
    std::vector<std::string> consoleLines() const { return console_.lines(); }

    // Powers the guest off and waits for the emulator (killing it when it
    // does not end).
    void shutdown();

  private:
    std::string imageDir_;
    std::string linePath_;
    ShellSession console_;
};
