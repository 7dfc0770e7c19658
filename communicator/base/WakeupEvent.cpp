#include "base/WakeupEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeupEvent::WakeupEvent() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupEvent::~WakeupEvent() {
    if (fd >= 0) {
        close(fd);
    }
}

void WakeupEvent::signal() {
    const uint64_t one = 1;
    // Fails only when the counter is about to overflow, and then it is
    // readable anyway.
    [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
}

void WakeupEvent::clear() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}
