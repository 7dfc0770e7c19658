#pragma once

#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/WakeupEvent.h"
#include "bridge/ClientQueue.h"
#include "counts/ClientCounters.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"

// The way from the daemon to one local client's own socket at `destPath`.
//
// A frame is forwarded only to a socket owned by the daemon's user, by root,
// or by the group given at open(), so another user cannot bind the client's
// path in its place and read its frames. Frames leave through a socket of
// the outlet's own, connected to the client's once that check has passed: a
// burst costs one system call a frame. A client that goes away (its socket
// closed) makes the next send fail, and one whose path names another socket
// now (its process bound it anew) is told by recheckDestination(); either
// way, whatever is at the path then is checked and connected anew.
//
// A frame the client's socket cannot take at once (its queue holds only a
// few datagrams, and on one core the client cannot read while the daemon
// sends) waits in the outlet's queue, behind any frames already waiting, and
// is sent by sendQueued() as soon as the socket has room, on a thread that
// serves the queue (ClientQueueSender). Only what passes the queue's bound is
// dropped, and the first of each run of drops says so in one line.
//
// Every delivery is counted in the client's counters by what it was (a
// standing frame, a reply in time, a late reply), once it reaches the socket.
// All of it is guarded by one lock of the outlet's, which callers may take
// after any lock of theirs.
class ClientOutlet {
  public:
    enum class Kind : uint8_t { Standing, Reply, LateReply };

    ClientOutlet(std::string destPath, ClientCounters& counters);
    ~ClientOutlet();

    ClientOutlet(const ClientOutlet&) = delete;
    ClientOutlet& operator=(const ClientOutlet&) = delete;

    // Makes the sending socket; false when the system gives none or the path
    // does not fit a socket address. Sockets of `trustedGroup` (-1: no
    // group) may receive the client's frames.
    bool open(long trustedGroup);
    // Frames delivered afterwards are dropped, and the waiting ones go.
    void close();

    // Forwards one datagram of `kind`: Delivered, Queued (it waits for room
    // in the client's socket), ClientQueueFull (beyond the queue's bound) or
    // ClientAbsent (no trusted socket at the path, or the send failed).
    tembro::capture::Outcome deliver(const unsigned char* data, size_t len, Kind kind);

    // Frames that the client's socket cannot take wait in the queue once a
    // sender drains it: `wakeup` is signalled whenever the queue has frames
    // again. Without a sender they are dropped at once.
    void setQueueWakeup(WakeupEvent* wakeup);
    // For the sender. The descriptor that polls writable once the client's
    // socket has room, while frames wait; -1 otherwise.
    int queueDescriptor();
    // Sends waiting frames, oldest first, until the socket is full again or
    // none wait.
    void sendQueued();
    // The path may name another socket now: what is there is checked and
    // connected, or, when nothing trusted is, the waiting frames are dropped.
    void recheckDestination();
    const std::string& destinationPath() const { return destPath; }

  private:
    // Waiting frames sent in one system call at most: more than a client's
    // socket holds by default (net.unix.max_dgram_qlen, 10).
    static constexpr size_t kSendBatch = 16;

    // Whether `st`, what is at destPath, may receive this client's frames.
    bool destinationTrusted(const struct stat& st) const;
    // Connects `sendFd` to the client's socket if it passes the check.
    bool connectDestination();
    // Connects `sendFd` anew to whatever passes the check at the path now,
    // counting a change of socket; false when nothing does.
    bool reconnectDestination();
    // Leaves `sendFd` connected to nothing.
    void disconnectDestination();
    // Puts a frame the socket could not take behind those waiting, or drops
    // it beyond the queue's bound.
    tembro::capture::Outcome enqueue(const unsigned char* data, size_t len, Kind kind);
    // The client went away: the frames waiting for it are lost.
    void dropQueue();
    void countDelivered(Kind kind);

    const std::string destPath;
    ClientCounters& counters;
    std::mutex mutex;
    // Unbound, connected to the client's socket while `destConnected`;
    // which socket that is, by its file.
    int sendFd = -1;
    bool destConnected = false;
    dev_t connectedDevice = 0;
    ino_t connectedInode = 0;
    sockaddr_un destAddr{};
    long trustedGid = -1;
    ClientQueue queue{tembro::limits::kClientQueueFrames, tembro::limits::kClientQueueBytes};
    WakeupEvent* queueWakeup = nullptr;
    // Frames are being dropped at the queue's bound (said once a run).
    bool droppingAtBound = false;
};
