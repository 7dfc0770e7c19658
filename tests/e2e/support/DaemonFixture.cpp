#include "DaemonFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "TembroConfig.h"
#include "stowage.h"

namespace tembro::test {

namespace {
// Why this build must not run the daemon against the simulator; empty when it
// may (see tests/e2e/CMakeLists.txt).
constexpr const char kE2eRefusal[] = TEMBRO_E2E_REFUSAL;
}  // namespace

void DaemonFixture::SetUp() {
    if (*kE2eRefusal != '\0') {
        GTEST_SKIP() << kE2eRefusal;
    }
    ASSERT_FALSE(store.path().empty());
    ASSERT_TRUE(makeDirs(dirName(kTembroDevicePath)));
    ASSERT_TRUE(makeDirs(kTembroSocketDir));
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
    daemon.stop();
    sim.reset();
}

void DaemonFixture::startSim() {
    sim = std::make_unique<TembroSim>([this](const std::string& line) { simLines.add(line); });
    std::string error;
    ASSERT_TRUE(sim->open(kTembroDevicePath, &error)) << error;
}

void DaemonFixture::startDaemon(const std::vector<std::string>& args) {
    ASSERT_TRUE(daemon.start("tembrocommd", args, {{"STOWAGE_DIR", store.path()}}));
}

void DaemonFixture::syncLink(size_t from) {
    ASSERT_TRUE(sim) << "the simulator is not running";
    static uint16_t probe = 0x0F00;
    ++probe;
    char expected[64];
    snprintf(expected, sizeof expected, "no callback for type %04X", probe);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        sim->sendFrame(probe, {});
        if (out().waitFor(expected, std::chrono::seconds(1), from)) {
            return;
        }
    }
    FAIL() << "the daemon never reported the probe frame " << expected;
}

void DaemonFixture::resumeLink(size_t from) {
    ASSERT_EQ(storeFlag("SYS_TC_PAUSE", 0, STOWAGE_VOLATILE), 0);
    const auto reopened = out().waitFor("opening ", kWait, from);
    ASSERT_TRUE(reopened.has_value()) << "the port was not opened again";
    syncLink(*reopened);
}

bool DaemonFixture::waitForFlag(const char* key, int32_t value, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (retrieveFlag(key, STOWAGE_VOLATILE) != value) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tembro::test
