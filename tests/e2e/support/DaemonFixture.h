#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/LineLog.h"
#include "tests/support/TempDir.h"
#include "tools/tembrosim/TembroSim.h"

namespace tembro::test {

// The daemon of the build against the simulated co-processor on the built-in
// device path, with a private flag store (STOWAGE_DIR, for the daemon and
// for the test's own flag calls). On failure both sides' lines are printed.
// In a build whose built-in paths are the device's, every test skips with the
// reason: it would replace the device and remove sockets in its directory.
// A derived SetUp returns when IsSkipped().
//
// The link is a pseudo-terminal, or the serial driver's stand-in, as the
// environment's TEMBRO_E2E_LINK says: "pty" (also when unset), or "driver"
// followed by options, e.g. "driver,poll=ready,empty-read=zero" (poll
// none|ready, empty-read again|zero). Where the stand-in cannot run (not
// built, no /dev/fuse), the driver's tests skip with the reason.
class DaemonFixture : public ::testing::Test {
  protected:
    // Generous: the daemon may run under an emulator on a loaded machine.
    static constexpr std::chrono::seconds kWait{30};

    void SetUp() override;
    void TearDown() override;

    // Opens the simulator on the device path; its lines go to simLines.
    void startSim();
    void startDaemon(const std::vector<std::string>& args = {});
    // Waits until the daemon's receive thread reads frames: a probe frame
    // sent before the port was flushed at open would be lost, so it is
    // repeated until the daemon reports it at or after line `from`.
    void syncLink(size_t from = 0);
    // Withdraws a pause through the flag store and waits until the daemon
    // has opened the port again (an "opening" line at or after `from`) and
    // reads frames.
    void resumeLink(size_t from);
    // Waits until the flag store holds `value` for `key` (the test's store,
    // which the daemon shares).
    static bool waitForFlag(const char* key, int32_t value,
                            std::chrono::milliseconds timeout = kWait);

    LineLog& out() { return daemon.output(); }
    // Whether the link is the driver stand-in.
    bool onDriver() const { return driverLink; }
    // The line rate the link is set to, bit/s: the pseudo-terminal's speed
    // or the stand-in's rate.
    uint32_t lineRate() const;

    // The driver stand-in's receive buffer in bytes, where the link is the
    // stand-in; 0 leaves its own. Set before SetUp.
    size_t driverReceiveBuffer = 0;

    TempDir store{"tembro-st"};
    LineLog simLines;
    std::unique_ptr<TembroSim> sim;
    ChildProcess daemon;

  private:
    // Reads TEMBRO_E2E_LINK; false with `error` set when it makes no sense.
    bool chooseLink(std::string* error);

    bool driverLink = false;
    std::string driverPoll = "none";
    std::string driverEmptyRead = "again";
};

}  // namespace tembro::test
