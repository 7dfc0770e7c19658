/*
 * Boots one emulated controller for the test program, joins the simulator to its serial line, and
 * gives each test a daemon of its own in the guest. The environment fills the fixture's static
 * pointers and leaves in downReason why the controller is not up, which the fixture's SetUp checks
 * before it touches them. Work in the guest goes through guest, which guestOk and the helpers
 * above it build on. These use EXPECT checks, so a failed command marks the test as failed but
 * lets it go on.
 */
#include "tests/device/ControllerFixture.h"

#include <cstdio>
#include <iostream>
#include <sstream>

namespace tembro::test {

EmulatedController* ControllerFixture::controller = nullptr;
TembroSim* ControllerFixture::sim = nullptr;
LineLog* ControllerFixture::simLines = nullptr;
std::string ControllerFixture::downReason = "the controller has not booted";

namespace {
// Lines of the console shown when a test fails.
constexpr size_t kConsoleTail = 40;
}  // namespace

void ControllerEnvironment::SetUp() {
    using F = ControllerFixture;
    auto& controller = F::controller;
    auto& sim = F::sim;
    auto& downReason = F::downReason;
    downReason.clear();
    scratch = std::make_unique<TempDir>("tembro-dev");
    controller = new EmulatedController(TEMBRO_DEVICE_IMAGE_DIR, scratch->path());
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    if (!controller->boot(std::chrono::seconds(600), &error)) {
        downReason = "the emulated controller did not boot: " + error;
        for (const std::string& line : controller->consoleLines()) {
            std::cerr << "console| " << line << "\n";
        }
        // The simulator pointers stay null here, and downReason keeps the tests from using them.
        return;
    }
    std::cerr << "booted in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  started)
                     .count()
              << " s\n";
    // Made before the simulator, whose callback writes to it, and deleted after it in TearDown.
    F::simLines = new LineLog;
    sim = new TembroSim([](const std::string& line) { F::simLines->add(line); });
    if (!sim->openLine(controller->linePath(), &error)) {
        downReason = "the simulator could not open the controller's line: " + error;
    }
}

void ControllerEnvironment::TearDown() {
    using F = ControllerFixture;
    delete F::sim;
    F::sim = nullptr;
    delete F::controller;
    F::controller = nullptr;
    delete F::simLines;
    F::simLines = nullptr;
    // Goes last, because the controller was given this directory's path.
    scratch.reset();
}

namespace {
// gtest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ControllerEnvironment);
}  // namespace

void ControllerFixture::SetUp() {
    // A controller that is not up fails every test: this configuration
    // exists to run on it.
    ASSERT_TRUE(downReason.empty()) << downReason;
    // Undoes the silence a previous test may have left, since the simulator outlives the tests.
    sim->setSilent(false);
    startDaemon();
}

void ControllerFixture::TearDown() {
    // TearDown runs even when SetUp's assertion failed. If only the line failed to open, both
    // pointers are set and downReason alone tells.
    if (controller == nullptr || sim == nullptr || !downReason.empty()) {
        return;
    }
    if (HasFailure()) {
        const EmulatedController::Result log =
            controller->run("cat /var/log/tembrocommd.log", std::chrono::seconds(30));
        for (const std::string& line : log.lines) {
            std::cerr << "daemon| " << line << "\n";
        }
        for (const std::string& line : simLines->lines()) {
            std::cerr << "sim| " << line << "\n";
        }
        const std::vector<std::string> console = controller->consoleLines();
        // Of 100 lines this starts at 60; of 25 it starts at 0, where the unsigned subtraction
        // would otherwise wrap.
        const size_t from = console.size() > kConsoleTail ? console.size() - kConsoleTail : 0;
        for (size_t i = from; i < console.size(); ++i) {
            std::cerr << "console| " << console[i] << "\n";
        }
    }
    // Comes after the log is read, so the printed output ends before the daemon is stopped.
    stopDaemon();
}

EmulatedController::Result ControllerFixture::guest(const std::string& command,
                                                    std::chrono::milliseconds timeout) {
    EmulatedController::Result result = controller->run(command, timeout);
    EXPECT_TRUE(result.finished) << "the guest did not finish: " << command << "\n"
                                 << result.text();
    return result;
}

std::string ControllerFixture::guestOk(const std::string& command,
                                       std::chrono::milliseconds timeout) {
    const EmulatedController::Result result = guest(command, timeout);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.text();
    return result.text();
}

std::vector<uint8_t> ControllerFixture::guestFile(const std::string& path) {
    // Without -v od replaces repeated lines by an asterisk, which would end the parsing of that
    // line and lose the bytes it stands for.
    const EmulatedController::Result hex = guest("od -An -v -tx1 " + path);
    EXPECT_EQ(hex.status, 0) << hex.text();
    std::vector<uint8_t> file;
    for (const std::string& line : hex.lines) {
        std::istringstream in(line);
        unsigned byte = 0;
        // A line " 0a ff" gives 10 and 255; the failed read at its end stops the loop.
        while (in >> std::hex >> byte) {
            file.push_back(static_cast<uint8_t>(byte));
        }
    }
    return file;
}

uint64_t ControllerFixture::counter(const std::string& name) {
    const std::string text = guestOk("counter " + name);
    uint64_t value = 0;
    std::istringstream in(text);
    EXPECT_TRUE(in >> value) << name << ": " << text;
    return value;
}

void ControllerFixture::waitInGuest(const std::string& command) {
    // kWait is passed to waitfor as 120, and guestOk's default timeout for the command is the same
    // 120 seconds.
    guestOk("waitfor " + std::to_string(kWait.count()) + " " + command);
}

void ControllerFixture::startDaemon(const std::string& environment) {
    guestOk("daemon_start " + environment);
    // The co-processor's UART runs at the rate the daemon set, which the
    // driver keeps (the emulated UART carries bytes at the emulator's speed).
    std::istringstream driver(guestOk("cat /proc/tembro_driver_counters"));
    std::string word;
    uint32_t rate = 0;
    // Compares whole words, so "rate 921600 uart-rate 115200" gives 921600 and uart-rate is not
    // taken for it. If the word is missing the stream runs out, rate stays 0 and the assertion
    // below fails.
    while (driver >> word && word != "rate") {
    }
    driver >> rate;
    ASSERT_GT(rate, 0u) << "no rate in the driver's counters";
    sim->setPace(rate);
    // A frame of a type nobody takes, repeated until the daemon reports
    // it: then its receive thread reads the line.
    static uint16_t probe = 0x0F00;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The number carries on from test to test, starting with 0F01, so a line logged for an
        // earlier probe does not match this one's text.
        ++probe;
        char expected[64];
        snprintf(expected, sizeof expected, "no callback for type %04X", probe);
        ASSERT_TRUE(sim->sendFrame(probe, {}));
        // Calls run directly and not guestOk, because a probe that goes unreported is expected
        // while the daemon is still starting and must not fail the test; only ten in a row do.
        if (controller
                ->run("waitfor 10 grep -q '" + std::string(expected) + "' /var/log/tembrocommd.log",
                      kWait)
                .status == 0) {
            return;
        }
    }
    FAIL() << "the daemon in the guest never read the line";
}

void ControllerFixture::stopDaemon() {
    guest("daemon_stop");
}

}  // namespace tembro::test
