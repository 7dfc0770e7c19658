// tembrocommd: owns the serial line to the co-processor and bridges it to the
// local clients. No arguments, no environment: everything is built in or
// comes from the flag store.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "ClientTable.h"
#include "LinkCapture.h"
#include "LinkMonitor.h"
#include "LinkProtocol.h"
#include "TembroClient.h"
#include "TembroClientManager.h"
#include "TembroClientOTBR.h"
#include "TembroCommunicator.h"
#include "TembroConfig.h"
#include "TembroVersion.h"

namespace {

// Set by SIGUSR1; the main loop prints the counters.
std::atomic<bool> countersAsked{false};

void onCountersAsked(int) {
    countersAsked.store(true, std::memory_order_relaxed);
}

}  // namespace

int main() {
    // Every diagnostic line reaches a pipe or a log at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    printf("TembroCommunication Version %s (%s)\n", kTembroVersion,
           kTembroBuildInfo + sizeof(kTembroBuildMarker) - 1);

    TembroCommunicator communicator;
    communicator.startTembroCommunicator();

    // The five local clients of the client table. Each pair is (the client's
    // own socket, which the daemon sends to; the socket the daemon binds and
    // receives on).
    namespace table = tembro::clients;
    const std::string dir = kTembroSocketDir;
    TembroClient c1(table::kC1.ownSocketPath(dir), table::kC1.daemonSocketPath(dir), communicator,
                    table::kC1.standingTypes());
    TembroClient kvp(table::kKvp.ownSocketPath(dir), table::kKvp.daemonSocketPath(dir),
                     communicator, table::kKvp.standingTypes());
    TembroClient arq(table::kArq.ownSocketPath(dir), table::kArq.daemonSocketPath(dir),
                     communicator);
    TembroClient sys(table::kSys.ownSocketPath(dir), table::kSys.daemonSocketPath(dir),
                     communicator);
    TembroClientOTBR otbr(table::kOtbr.ownSocketPath(dir), table::kOtbr.daemonSocketPath(dir),
                          communicator, table::kOtbr.standingTypes());

    LinkMonitor monitor(tembro::monitor::socketPath(dir), communicator);
    monitor.addClient(table::kC1.name, c1);
    monitor.addClient(table::kKvp.name, kvp);
    monitor.addClient(table::kArq.name, arq);
    monitor.addClient(table::kOtbr.name, otbr);
    monitor.addClient(table::kSys.name, sys);

    // Registration order (table::kAll) is the order of binding and of polling.
    TembroClientManager manager;
    manager.registerClient(&c1);
    manager.registerClient(&kvp);
    manager.registerClient(&arq);
    manager.registerClient(&otbr);
    manager.registerClient(&sys);
    manager.start();
    monitor.start();

    struct sigaction action {};
    action.sa_handler = onCountersAsked;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);

    for (;;) {
        std::this_thread::sleep_for(tembro::limits::kPauseCheckInterval);
        communicator.checkTembroCommunicatorPause();
        if (countersAsked.exchange(false, std::memory_order_relaxed)) {
            // One write, so no other thread's line lands in between.
            fputs(monitor.countersText().c_str(), stdout);
        }
    }
}
