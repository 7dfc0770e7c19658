#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/NamedThread.h"
#include "base/ThreadProgress.h"
#include "base/WakeupEvent.h"
#include "bridge/ClientOutlet.h"
#include "bridge/SocketDirectoryWatch.h"

// Sends the frames that wait in clients' queues, each as soon as its
// client's socket has room, on a thread of its own: a client that is behind
// holds up neither the link nor another client, nor a request's wait. The
// same thread watches the socket directory, so that a client whose path
// names another socket now (its process bound it anew) gets its next frame
// there, and one that went away has its waiting frames dropped.
//
// The thread sleeps in one poll over a wake-up event, the directory watch
// and the sockets of the clients that have frames waiting; with none
// waiting and the directory quiet it costs nothing.
class ClientQueueSender {
  public:
    ClientQueueSender() = default;
    // Ends the thread if it still runs.
    ~ClientQueueSender();

    ClientQueueSender(const ClientQueueSender&) = delete;
    ClientQueueSender& operator=(const ClientQueueSender&) = delete;

    // Takes `outlet`'s waiting frames from now on; before or after start.
    // Not owned: the outlet outlives the sender's thread.
    void serve(ClientOutlet& outlet);
    void start();
    // Ends the thread; the clients keep what waits.
    void stop();

    // The thread's turns, for the service watchdog.
    const ThreadProgress& progress() const { return threadProgress; }

  private:
    struct Served {
        ClientOutlet* outlet;
        // Its path's bit in the watch's changes, -1 when not watched.
        int watched;
    };

    static void senderThread(ClientQueueSender& sender);
    // One poll and what it found; false once asked to stop.
    bool turn(std::vector<Served>& served);

    // Guards the list and the watch, which serve() may add to while the
    // thread runs.
    std::mutex servedMutex;
    std::vector<Served> servedClients;
    SocketDirectoryWatch directory;
    WakeupEvent wakeup;
    NamedThread thread;
    std::atomic<bool> stopThread{false};
    ThreadProgress threadProgress;
};
