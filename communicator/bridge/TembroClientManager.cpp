#include "bridge/TembroClientManager.h"

#include <poll.h>

#include "base/FatalError.h"
#include "protocol/LinkProtocol.h"

TembroClientManager::~TembroClientManager() {
    joinThread();
    queueSender.stop();
}

void TembroClientManager::registerClient(TembroClient* client) {
    clientList.push_back(client);
}

void TembroClientManager::start() {
    if (stopSignal.descriptor() < 0) {
        // A stop could then wait for ever on quiet sockets.
        fatalError("FATAL: could not create a wake-up event");
    }
    for (TembroClient* client : clientList) {
        queueSender.serve(client->outlet());
        client->start();
    }
    queueSender.start();
    managerThread.start("tc-poll", tembro::limits::kThreadStackBytes,
                        [this] { tembroClientManagerThread(*this); });
}

void TembroClientManager::stop() {
    joinThread();
    queueSender.stop();
    for (TembroClient* client : clientList) {
        client->stop();
    }
}

void TembroClientManager::joinThread() {
    if (managerThread.joinable()) {
        stopThread = true;
        stopSignal.signal();
        managerThread.join();
        stopThread = false;
        stopSignal.clear();
    }
}

std::vector<pollfd> TembroClientManager::watchedDescriptors() const {
    std::vector<pollfd> fds{{stopSignal.descriptor(), POLLIN, 0}};
    for (const TembroClient* client : clientList) {
        fds.push_back({client->requestDescriptor(), POLLIN, 0});
    }
    return fds;
}

void TembroClientManager::tembroClientManagerThread(TembroClientManager& manager) {
    manager.threadRunning = true;
    // The clients were started before the thread and keep their sockets
    // until it has ended.
    std::vector<pollfd> watched = manager.watchedDescriptors();
    ThreadProgress& progress = manager.pollingThreadProgress;
    progress.idleEnds();
    while (!manager.stopThread) {
        progress.turn();
        // Sleeps until some client's socket is readable or the stop is
        // signalled; a wait cut short by a signal makes a pass that finds
        // nothing. Idle, not stuck, however long the clients stay quiet.
        progress.idleBegins();
        poll(watched.data(), watched.size(), -1);
        progress.idleEnds();
        // Each client is looked at when its turn comes, so one whose request
        // arrived while an earlier client was being served is served in this
        // same pass: after a request, one poll of the rest says which (not
        // one a client: on one core every call here delays the request).
        const size_t clients = manager.clientList.size();
        bool stale = false;
        for (size_t i = 0; i < clients; ++i) {
            pollfd* rest = &watched[i + 1];
            if (stale && poll(rest, clients - i, 0) <= 0) {
                break;
            }
            stale = false;
            // A datagram, or a pending error that the receive collects.
            if ((rest->revents & (POLLIN | POLLERR)) != 0) {
                manager.clientList[i]->process();
                stale = true;
            }
        }
    }
    progress.idleBegins();
    manager.threadRunning = false;
}
