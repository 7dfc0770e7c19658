#include "bridge/ClientQueueSender.h"

#include <poll.h>
#include <sched.h>

#include <cstdio>
#include <string>

#include "base/FatalError.h"
#include "protocol/LinkProtocol.h"

ClientQueueSender::~ClientQueueSender() {
    stop();
}

void ClientQueueSender::serve(ClientOutlet& outlet) {
    {
        std::lock_guard<std::mutex> lock(servedMutex);
        std::string error;
        const int watched = directory.add(outlet.destinationPath(), &error);
        if (watched < 0) {
            std::printf(
                "could not watch %s (%s): a client that binds its socket anew gets its "
                "frames there only once a send to the old one fails\n",
                outlet.destinationPath().c_str(), error.c_str());
        }
        servedClients.push_back({&outlet, watched});
    }
    outlet.setQueueWakeup(&wakeup);
    wakeup.signal();
}

void ClientQueueSender::start() {
    if (wakeup.descriptor() < 0) {
        // Waiting frames would then never be sent.
        fatalError("FATAL: could not create a wake-up event");
    }
    thread.start("tc-queue", tembro::limits::kThreadStackBytes, [this] { senderThread(*this); });
}

void ClientQueueSender::stop() {
    if (thread.joinable()) {
        stopThread = true;
        wakeup.signal();
        thread.join();
        stopThread = false;
    }
}

void ClientQueueSender::senderThread(ClientQueueSender& sender) {
    std::vector<Served> served;
    sender.threadProgress.idleEnds();
    while (sender.turn(served)) {
    }
    sender.threadProgress.idleBegins();
}

bool ClientQueueSender::turn(std::vector<Served>& served) {
    threadProgress.turn();
    {
        std::lock_guard<std::mutex> lock(servedMutex);
        served = servedClients;
    }
    // A client's socket is polled only while frames wait for it; one that
    // gets frames to wait signals the wake-up, so the next turn adds it.
    std::vector<pollfd> fds{{wakeup.descriptor(), POLLIN, 0}, {directory.descriptor(), POLLIN, 0}};
    for (const Served& s : served) {
        fds.push_back({s.outlet->queueDescriptor(), POLLOUT, 0});
    }
    threadProgress.idleBegins();
    poll(fds.data(), fds.size(), -1);
    threadProgress.idleEnds();
    // Cleared before the queues are looked at: frames that come to wait
    // after this signal again. And before the stop flag is read: a stop
    // asked for just before the clear is seen here, one asked for after it
    // wakes the next poll.
    if ((fds[0].revents & POLLIN) != 0) {
        wakeup.clear();
    }
    if (stopThread) {
        return false;
    }
    if ((fds[1].revents & POLLIN) != 0) {
        uint32_t changed = 0;
        {
            std::lock_guard<std::mutex> lock(servedMutex);
            changed = directory.changes();
        }
        for (const Served& s : served) {
            if (s.watched >= 0 && (changed & (uint32_t{1} << s.watched)) != 0) {
                s.outlet->recheckDestination();
            }
        }
    }
    bool room = false;
    for (size_t i = 0; i < served.size(); ++i) {
        room = room || (fds[2 + i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    if (room) {
        // A client's socket has room as soon as it has read one frame. Let
        // it read on first (on one core it cannot while this thread runs),
        // so that one call sends it a batch, not a frame a wake-up.
        sched_yield();
    }
    for (size_t i = 0; i < served.size(); ++i) {
        if ((fds[2 + i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            served[i].outlet->sendQueued();
        }
    }
    return true;
}
