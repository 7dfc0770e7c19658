#pragma once

#include <poll.h>

#include <atomic>
#include <vector>

#include "base/NamedThread.h"
#include "base/ThreadProgress.h"
#include "base/WakeupEvent.h"
#include "bridge/ClientQueueSender.h"
#include "bridge/TembroClient.h"

// Serves the local clients from one polling thread. The thread sleeps until
// a request datagram is waiting on some client's socket or a stop is asked
// for, then makes a pass over the clients in registration order in which
// each client with a datagram waiting carries out at most one request; a
// client that keeps sending cannot hold the others off. Frames for a client
// whose socket is full wait in its queue, which a second thread sends on
// (ClientQueueSender), since the polling thread may be waiting for a reply.
class TembroClientManager {
  public:
    TembroClientManager() = default;
    // Ends a polling thread that is still running; the clients are left as
    // they are (they outlive the manager).
    ~TembroClientManager();

    TembroClientManager(const TembroClientManager&) = delete;
    TembroClientManager& operator=(const TembroClientManager&) = delete;

    // Not owned. Only before `start`.
    void registerClient(TembroClient* client);
    // Starts every client in registration order, then the polling thread.
    void start();
    // Ends the polling thread after its current pass, then stops every client.
    // Not from the polling thread.
    void stop();
    void tick() {}

    static void tembroClientManagerThread(TembroClientManager& manager);

    // The polling thread's and the queue sender's turns, for the service
    // watchdog.
    const ThreadProgress& pollingProgress() const { return pollingThreadProgress; }
    const ThreadProgress& queueSenderProgress() const { return queueSender.progress(); }

  private:
    void joinThread();
    // The stop signal and every client's request socket, for one poll.
    std::vector<pollfd> watchedDescriptors() const;

    std::vector<TembroClient*> clientList;
    NamedThread managerThread;
    std::atomic<bool> stopThread{false};
    std::atomic<bool> threadRunning{false};
    WakeupEvent stopSignal;
    ThreadProgress pollingThreadProgress;
    ClientQueueSender queueSender;
};
