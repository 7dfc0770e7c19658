// tembrocommd: owns the serial line to the co-processor and bridges it to the
// local clients. No arguments, no environment: everything is built in or
// comes from the flag store.
#include <unistd.h>

#include <cstdio>

#include "TembroCommunicator.h"
#include "TembroVersion.h"

namespace {

constexpr useconds_t kPauseCheckIntervalUs = 100000;

}  // namespace

int main() {
    // Every diagnostic line reaches a pipe or a log at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("TembroCommunication Version %s (%s)\n", kTembroVersion,
           kTembroBuildInfo + sizeof(kTembroBuildMarker) - 1);

    TembroCommunicator communicator;
    communicator.startTembroCommunicator();

    for (;;) {
        usleep(kPauseCheckIntervalUs);
        communicator.checkTembroCommunicatorPause();
    }
}
