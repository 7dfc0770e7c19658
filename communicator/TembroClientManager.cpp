#include "TembroClientManager.h"

#include <unistd.h>

TembroClientManager::~TembroClientManager() {
    joinThread();
}

void TembroClientManager::registerClient(TembroClient* client) {
    clientList.push_back(client);
}

void TembroClientManager::start() {
    for (TembroClient* client : clientList) {
        client->start();
    }
    managerThread = std::thread(tembroClientManagerThread, std::ref(*this));
}

void TembroClientManager::stop() {
    joinThread();
    for (TembroClient* client : clientList) {
        client->stop();
    }
}

void TembroClientManager::joinThread() {
    if (managerThread.joinable()) {
        stopThread = true;
        managerThread.join();
        stopThread = false;
    }
}

void TembroClientManager::tembroClientManagerThread(TembroClientManager& manager) {
    manager.threadRunning = true;
    while (!manager.stopThread) {
        for (TembroClient* client : manager.clientList) {
            client->process();
            usleep(kClientGapUs);
        }
        // With no client the pass would not sleep at all and spin a core.
        if (manager.clientList.empty()) {
            usleep(kClientGapUs);
        }
    }
    manager.threadRunning = false;
}
