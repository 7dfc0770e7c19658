// tembrocommd: owns the serial line to the co-processor and bridges it to the
// local clients. No arguments, no environment: everything is built in or
// comes from the flag store.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TembroClient.h"
#include "TembroClientManager.h"
#include "TembroClientOTBR.h"
#include "TembroCommunicator.h"
#include "TembroConfig.h"
#include "TembroUtils.h"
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

    // The five local clients. Each pair is (the client's own socket, which
    // the daemon sends to; the socket the daemon binds and receives on).
    const std::string dir = kTembroSocketDir;
    TembroClient c1(dir + "/tc_2_c1", dir + "/c1_2_tc", communicator, {});
    TembroClient kvp(dir + "/tc_2_kvp", dir + "/kvp_2_tc", communicator,
                     {TembroUtils::getResponseTypeFromMessageType(0x1401)});
    TembroClient arq(dir + "/tc_2_arq", dir + "/arq_2_tc", communicator);
    TembroClient sys(dir + "/tc_2_sys", dir + "/sys_2_tc", communicator);
    TembroClientOTBR otbr(dir + "/tc_2_otbr", dir + "/otbr_2_tc", communicator,
                          {TembroUtils::getResponseTypeFromMessageType(0x0901)});

    // Registration order is the order of binding and of polling.
    TembroClientManager manager;
    manager.registerClient(&c1);
    manager.registerClient(&kvp);
    manager.registerClient(&arq);
    manager.registerClient(&otbr);
    manager.registerClient(&sys);
    manager.start();

    for (;;) {
        usleep(kPauseCheckIntervalUs);
        communicator.checkTembroCommunicatorPause();
    }
}
