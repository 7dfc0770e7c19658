#include "service/ServiceWatchdog.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The service manager's "infinity" for time spans, all bits set.
constexpr uint64_t kInfinity_us = UINT64_MAX;

// A decimal number and nothing else; false for anything else, a sign
// included.
bool parseUnsigned(const char* text, uint64_t* value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *value = parsed;
    return true;
}

}  // namespace

ServiceWatchdog::ServiceWatchdog(const char* intervalUsec, const char* pidText, pid_t self) {
    uint64_t interval = 0;
    if (!parseUnsigned(intervalUsec, &interval) || interval == 0 || interval >= kInfinity_us) {
        return;
    }
    // The variables are inherited: a child of the watched process must not
    // pet in its place.
    if (pidText != nullptr) {
        uint64_t pid = 0;
        if (!parseUnsigned(pidText, &pid) || pid != static_cast<uint64_t>(self)) {
            return;
        }
    }
    interval_us = interval;
}

void ServiceWatchdog::watch(const ThreadProgress& thread) {
    watched.push_back({&thread, thread.mark()});
}

bool ServiceWatchdog::petDue(uint64_t now_us) {
    if (!enabled() || (petted && now_us - lastPet_us < petPeriod_us())) {
        return false;
    }
    for (const Watched& w : watched) {
        const uint32_t mark = w.thread->mark();
        if (mark == w.markAtLastPet && !ThreadProgress::idle(mark)) {
            return false;
        }
    }
    // A thread that moved on since the look above has only made more
    // progress: the later mark is the one to compare with next time.
    for (Watched& w : watched) {
        w.markAtLastPet = w.thread->mark();
    }
    petted = true;
    lastPet_us = now_us;
    return true;
}
