#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "TembroClient.h"

// Serves the local clients from one polling thread: each pass visits the
// clients in registration order, 1 ms apart, and lets each carry out at most
// one request.
class TembroClientManager {
  public:
    static constexpr int kClientGapUs = 1000;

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

  private:
    void joinThread();

    std::vector<TembroClient*> clientList;
    std::thread managerThread;
    std::atomic<bool> stopThread{false};
    std::atomic<bool> threadRunning{false};
};
