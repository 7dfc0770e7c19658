#include "tools/controller/EmulatedController.h"

#include <unistd.h>

namespace {
// How long the guest has to power off before the emulator is killed.
constexpr std::chrono::seconds kPowerOffWait{30};
}  // namespace

EmulatedController::EmulatedController(std::string imageDir, std::string scratchDir)
    : imageDir_(std::move(imageDir)), linePath_(std::move(scratchDir) + "/coprocessor-line") {}

EmulatedController::~EmulatedController() {
    shutdown();
}

bool EmulatedController::boot(std::chrono::seconds timeout, std::string* error) {
    unlink(linePath_.c_str());
    return console_.start(
        {"qemu-system-mipsel", "-M", "malta", "-cpu", "24Kc", "-smp", "1", "-m", "256",
         "-nodefaults", "-display", "none", "-no-reboot", "-kernel", imageDir_ + "/vmlinuz",
         "-initrd", imageDir_ + "/test.cpio.gz", "-append", "console=ttyS0 quiet tembro=test",
         // ttyS0: the console on the emulator's standard input and output.
         "-serial", "stdio",
         // ttyS1: the co-processor's line.
         "-serial", "unix:" + linePath_ + ",server=on,wait=off"},
        "", "@@ready", timeout, error);
}

void EmulatedController::shutdown() {
    console_.stop("poweroff -f", kPowerOffWait);
    unlink(linePath_.c_str());
}
