#include "tests/communicator/support/ScriptedPort.h"

#include <algorithm>
#include <cstring>

namespace tembro::test {

bool ScriptedPort::waitForInput(Micros deadline) {
    deadlines.push_back(deadline);
    if (waitHook) {
        waitHook();
    }
    if (next == arrivals.size()) {
        if (deadline == 0) {
            over = true;
            return false;
        }
        clock = std::max(clock, deadline);
        return true;
    }
    const Arrival& arrival = arrivals[next];
    if (deadline != 0 && arrival.at > deadline) {
        clock = std::max(clock, deadline);
        return true;
    }
    clock = std::max({clock, arrival.at, arrival.readAt});
    if (arrival.interrupts) {
        ++next;
        return false;
    }
    return true;
}

LinkPort::Read ScriptedPort::readAvailable(unsigned char* buffer, size_t size) {
    while (next < arrivals.size() && arrivals[next].at <= clock) {
        pending.insert(pending.end(), arrivals[next].bytes.begin(), arrivals[next].bytes.end());
        ++next;
    }
    const size_t n = std::min(size, pending.size());
    if (n > 0) {
        memcpy(buffer, pending.data(), n);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return Read{static_cast<int32_t>(n), clock};
}

}  // namespace tembro::test
