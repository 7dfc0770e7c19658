// tembrocommd: owns the serial line to the co-processor and bridges it to the
// local clients. No arguments: everything is built in or comes from the flag
// store. The environment names only what a service manager gives
// (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>

#include "base/FatalError.h"
#include "base/StopWatch.h"
#include "base/TembroConfig.h"
#include "base/TembroVersion.h"
#include "bridge/TembroClient.h"
#include "bridge/TembroClientManager.h"
#include "bridge/TembroClientOTBR.h"
#include "link/TembroCommunicator.h"
#include "monitor/LinkMonitor.h"
#include "monitor/PeerAccess.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"
#include "service/ServiceNotifier.h"
#include "service/ServiceWatchdog.h"

namespace {

// Set by SIGUSR1; the main loop prints the counters.
std::atomic<bool> countersAsked{false};

enum class LinkStatus { Running, Paused, LineGone };

// The service manager's status line; a gone line's with the time it was
// seen gone.
std::string statusLine(LinkStatus status) {
    switch (status) {
        case LinkStatus::Running:
            break;
        case LinkStatus::Paused:
            return "STATUS=link paused";
        case LinkStatus::LineGone: {
            const time_t now = time(nullptr);
            tm utc{};
            gmtime_r(&now, &utc);
            char since[32];
            strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S UTC", &utc);
            return std::string("STATUS=line gone since ") + since + "; looking for it";
        }
    }
    return "STATUS=link running";
}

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

    LinkMonitor monitor(tembro::monitor::socketPath(kTembroMonitorDir), communicator.counters(),
                        communicator.capture(), communicator.startedAt(),
                        PeerAccess::ofThisProcess());
    TembroClientManager manager;
    // Each endpoint beside its entry of the client table, in the table's
    // order, which is the order of binding and of polling.
    struct Endpoint {
        const tembro::LocalClient& entry;
        TembroClient& client;
    };
    const Endpoint endpoints[] = {
        {table::kC1, c1},     {table::kKvp, kvp}, {table::kArq, arq},
        {table::kOtbr, otbr}, {table::kSys, sys},
    };
    static_assert(std::size(endpoints) == std::size(table::kAll), "a client left out");
    for (size_t i = 0; i < std::size(endpoints); ++i) {
        const Endpoint& endpoint = endpoints[i];
        if (std::strcmp(endpoint.entry.name, table::kAll[i].name) != 0 ||
            endpoint.client.speaks() != endpoint.entry.speaks) {
            fatalError("FATAL: the client %s is not built as the client table says",
                       endpoint.entry.name);
        }
        endpoint.client.setCaptureNumber(tembro::capture::clientNumber(endpoint.entry.name));
        monitor.addClient(endpoint.entry.name, endpoint.client.counters());
        manager.registerClient(&endpoint.client);
    }
    manager.start();
    monitor.start();

    struct sigaction action {};
    action.sa_handler = onCountersAsked;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);

    // Every socket is bound and the link has started.
    ServiceNotifier notifier(getenv("NOTIFY_SOCKET"));
    notifier.notify("READY=1\nSTATUS=link running");

    // Pets only while the receive, polling, queue and monitor threads make
    // progress; the main thread's own progress is that it gets here to pet
    // at all.
    ServiceWatchdog watchdog(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"), getpid());
    watchdog.watch(communicator.receiveProgress());
    watchdog.watch(manager.pollingProgress());
    watchdog.watch(manager.queueSenderProgress());
    watchdog.watch(monitor.progress());
    // A watchdog shorter than twice the pause check interval needs the loop
    // to come round more often (but never spin, whatever the interval).
    using std::chrono::microseconds;
    microseconds period = tembro::limits::kPauseCheckInterval;
    if (watchdog.enabled()) {
        period = std::clamp(microseconds(watchdog.petPeriod_us()), microseconds(1000), period);
    }

    // The daemon is healthy while its line is gone: the watchdog goes on,
    // and the status says since when it has been gone.
    LinkStatus shown = LinkStatus::Running;
    for (;;) {
        std::this_thread::sleep_for(period);
        communicator.checkTembroCommunicatorPause();
        const LinkStatus status = communicator.isPaused()     ? LinkStatus::Paused
                                  : !communicator.lineThere() ? LinkStatus::LineGone
                                                              : LinkStatus::Running;
        if (status != shown) {
            shown = status;
            notifier.notify(statusLine(status));
        }
        if (watchdog.petDue(StopWatch::getMonotonicTime_us())) {
            notifier.notify("WATCHDOG=1");
        }
        if (countersAsked.exchange(false, std::memory_order_relaxed)) {
            // One write, so no other thread's line lands in between.
            fputs(monitor.countersText().c_str(), stdout);
        }
    }
}
