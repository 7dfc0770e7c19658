#include "tembrolink/EventFlag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

int EventFlag::open() {
    fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.valid() ? 0 : -errno;
}

void EventFlag::raise() {
    if (up) {
        return;
    }
    const uint64_t one = 1;
    // An eventfd's count cannot overflow from one write: it always takes it.
    (void)!write(fd.get(), &one, sizeof one);
    up = true;
}

void EventFlag::lower() {
    if (!up) {
        return;
    }
    uint64_t count = 0;
    (void)!read(fd.get(), &count, sizeof count);
    up = false;
}
