#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LineLog.h"
#include "tests/support/TempDir.h"
#include "tools/controller/EmulatedController.h"
#include "tools/tembrosim/TembroSim.h"

namespace tembro::test {

// The emulated controller, booted once for the whole test program (a global
// test environment), with the simulator on the host end of its ttyS1, paced
// at the daemon's line rate unless a test says otherwise. Each test gets a daemon of
// its own in the guest (started in SetUp, its link synchronised, stopped in TearDown) and runs its
// scenario through the guest's console. On failure the daemon's output, the simulator's lines and
// the end of the console are printed. Where the image is missing or the guest does not boot, every
// test fails with the reason.
class ControllerFixture : public ::testing::Test {
    friend class ControllerEnvironment;

  protected:
    // Generous: the guest is a whole emulated machine on a shared host.
    static constexpr std::chrono::seconds kWait{120};

    void SetUp() override;
    void TearDown() override;

    // Runs a command in the guest; fails the test when it does not finish.
    static EmulatedController::Result guest(const std::string& command,
                                            std::chrono::milliseconds timeout = kWait);
    // Runs a command in the guest and expects exit status 0; its output.
    static std::string guestOk(const std::string& command,
                               std::chrono::milliseconds timeout = kWait);
    // A file of the guest, brought over the console as hex.
    static std::vector<uint8_t> guestFile(const std::string& path);
    // One of the daemon's counters, read in the guest.
    static uint64_t counter(const std::string& name);
    // Starts the daemon in the guest (with NAME=VALUE words in its
    // environment), paces the simulator at the rate the daemon set the
    // driver to, and waits until its link reads frames.
    static void startDaemon(const std::string& environment = "");
    static void stopDaemon();
    // Waits in the guest until `command` succeeds (see waitfor in the
    // guest's tembro-device.sh).
    static void waitInGuest(const std::string& command);

    static EmulatedController* controller;
    static TembroSim* sim;
    static LineLog* simLines;
    // Why the controller is not up; empty once it is.
    static std::string downReason;
};

// Boots the controller before the first test and powers it off after the
// last.
class ControllerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

  private:
    std::unique_ptr<TempDir> scratch;
};

}  // namespace tembro::test
