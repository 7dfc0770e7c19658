#include "tests/e2e/support/DaemonFixture.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include <stowage.h>
#include "base/TembroConfig.h"
#include "platform/tembrodriver/TembroDriver.h"
#include "protocol/LinkProtocol.h"

namespace tembro::test {

namespace {
// Why this build must not run the daemon against the simulator; empty when it
// may (see tests/e2e/CMakeLists.txt).
constexpr const char kE2eRefusal[] = TEMBRO_E2E_REFUSAL;

// Termios speed constants are codes that need not equal the rate they stand for, so lineRate
// translates them through this table; a speed not listed here is reported as 0.
struct SpeedRate {
    speed_t speed;
    uint32_t rate;
};
constexpr SpeedRate kSpeeds[] = {
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},
    {B460800, 460800}, {B500000, 500000},   {B576000, 576000},
    {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
};

// Any string but "ready" or "zero" falls back to None or Again, so chooseLink has to reject
// unknown words first. A receiveBuffer of 0 keeps the default of DriverOptions.
DriverOptions driverOptions(const std::string& poll, const std::string& emptyRead,
                            size_t receiveBuffer) {
    DriverOptions options;
    if (receiveBuffer > 0) {
        options.receiveBuffer = receiveBuffer;
    }
    options.poll = poll == "ready" ? DriverOptions::Poll::Ready : DriverOptions::Poll::None;
    options.emptyRead =
        emptyRead == "zero" ? DriverOptions::EmptyRead::Zero : DriverOptions::EmptyRead::Again;
    return options;
}
}  // namespace

bool DaemonFixture::chooseLink(std::string* error) {
    const char* value = getenv("TEMBRO_E2E_LINK");
    const std::string link = value != nullptr ? value : "";
    if (link.empty() || link == "pty") {
        return true;
    }
    std::istringstream in(link);
    std::string word;
    std::getline(in, word, ',');
    if (word != "driver") {
        *error = "TEMBRO_E2E_LINK: '" + link + "' is neither pty nor driver[,OPTION=VALUE...]";
        return false;
    }
    driverLink = true;
    while (std::getline(in, word, ',')) {
        if (word == "poll=none" || word == "poll=ready") {
            // Skips the 5 characters of "poll="; the 11 below are those of "empty-read=".
            driverPoll = word.substr(5);
        } else if (word == "empty-read=again" || word == "empty-read=zero") {
            driverEmptyRead = word.substr(11);
        } else {
            *error = "TEMBRO_E2E_LINK: unknown driver option '" + word +
                     "' (poll=none|ready, empty-read=again|zero)";
            return false;
        }
    }
    return true;
}

uint32_t DaemonFixture::lineRate() const {
    DriverCounters counters;
    if (sim && sim->driverCounters(&counters)) {
        return counters.rate;
    }
    if (!sim) {
        return 0;
    }
    // Line settings belong to the terminal, not to a descriptor, so this second open sees the
    // speed set through another one. O_NOCTTY keeps it from becoming the test's controlling
    // terminal.
    const int fd = open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tty{};
    const bool read = fd >= 0 && tcgetattr(fd, &tty) == 0;
    if (fd >= 0) {
        close(fd);
    }
    for (const SpeedRate& known : kSpeeds) {
        if (read && cfgetospeed(&tty) == known.speed) {
            return known.rate;
        }
    }
    return 0;
}

void DaemonFixture::SetUp() {
    if (*kE2eRefusal != '\0') {
        GTEST_SKIP() << kE2eRefusal;
    }
    std::string error;
    ASSERT_TRUE(chooseLink(&error)) << error;
    if (driverLink) {
        // Skip here, not in the middle of a test, where the stand-in cannot run.
        TembroDriver probe;
        if (!probe.open(&error)) {
            GTEST_SKIP() << "the link is to be the driver stand-in, which cannot run here: "
                         << error;
        }
    }
    ASSERT_FALSE(store.path().empty());
    ASSERT_TRUE(makeDirs(dirName(kTembroDevicePath)));
    ASSERT_TRUE(makeDirs(kTembroSocketDir));
    // An entry left at the device path must not pass for the device startSim is about to create.
    unlink(kTembroDevicePath);
    setenv("STOWAGE_DIR", store.path().c_str(), 1);
}

void DaemonFixture::TearDown() {
    if (HasFailure()) {
        for (const auto& line : out().lines()) {
            std::cerr << "daemon| " << line << "\n";
        }
        for (const auto& line : simLines.lines()) {
            std::cerr << "sim| " << line << "\n";
        }
    }
    // The daemon stops first, so that its device does not vanish while it is still running.
    daemon.stop();
    sim.reset();
}

void DaemonFixture::startSim() {
    // The callback holds `this` and writes to simLines, so the simulator must not outlive the
    // fixture; TearDown's reset ensures that.
    sim = std::make_unique<TembroSim>([this](const std::string& line) { simLines.add(line); });
    std::string error;
    if (driverLink) {
        ASSERT_TRUE(sim->openDriver(kTembroDevicePath,
                                    driverOptions(driverPoll, driverEmptyRead, driverReceiveBuffer),
                                    &error))
            << error;
    } else {
        ASSERT_TRUE(sim->open(kTembroDevicePath, &error)) << error;
    }
}

void DaemonFixture::startDaemon(const std::vector<std::string>& args) {
    ASSERT_TRUE(daemon.start("tembrocommd", args, {{"STOWAGE_DIR", store.path()}}));
}

// Each call takes a new frame type, 0F01 for the first, and the static counter runs on across
// tests, so a report of an earlier probe cannot end this wait. It depends on the daemon having no
// callback for these types.
void DaemonFixture::syncLink(size_t from) {
    ASSERT_TRUE(sim) << "the simulator is not running";
    static uint16_t probe = 0x0F00;
    ++probe;
    char expected[64];
    snprintf(expected, sizeof expected, "no callback for type %04X", probe);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sent anew after each second without a report, since a frame sent before the daemon reads
        // the port may be lost.
        sim->sendFrame(probe, {});
        if (out().waitFor(expected, std::chrono::seconds(1), from)) {
            return;
        }
    }
    FAIL() << "the daemon never reported the probe frame " << expected;
}

// `from` has to lie past any earlier "opening " line, or that one ends the wait. The probe is then
// looked for only from the reopening onwards.
void DaemonFixture::resumeLink(size_t from) {
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
    const auto reopened = out().waitFor("opening ", kWait, from);
    ASSERT_TRUE(reopened.has_value()) << "the port was not opened again";
    syncLink(*reopened);
}

bool DaemonFixture::waitForFlag(const char* key, int32_t value, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The flag is read before the clock, so even a zero timeout gets one look, and a value that
    // arrives during the last sleep still counts.
    while (retrieveFlag(key, STOWAGE_VOLATILE) != value) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tembro::test
