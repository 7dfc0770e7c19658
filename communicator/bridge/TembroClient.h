#pragma once

#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/MonotonicCondition.h"
#include "base/WakeupEvent.h"
#include "bridge/ClientQueue.h"
#include "counts/ClientCounters.h"
#include "link/TembroCommunicator.h"
#include "protocol/LinkCapture.h"

// The daemon's end of one local client: a unix datagram socket pair under the
// socket directory. The daemon binds `bindPath` and takes one whole request
// frame per datagram from it; it sends every frame meant for the client (the
// reply to a request, and frames of the client's standing types) as one
// datagram to the client's own socket at `destPath`.
//
// Access: the bind socket is created mode 0660 and, when the group
// tembro::kClientGroupName exists, handed to that group, so only the daemon's user and
// that group can send requests. A frame is forwarded only to a socket that is
// owned by the daemon's user, by root, or belongs to that group, so another
// user cannot bind the client's path in its place and read its frames.
// Frames leave through a second socket, connected to the client's socket
// once that check has passed: a burst of frames costs one system call each.
// A client that goes away (its socket closed) makes the next send fail, and
// one whose path names another socket now (its process bound it anew) is
// told by a watch on the socket directory (ClientQueueSender); either way,
// whatever is at the path then is checked and connected anew.
//
// A frame the client's socket cannot take at once (its queue holds only a
// few datagrams, and on one core the client cannot read while the daemon
// sends) waits in the client's own queue, behind any frames already
// waiting, and is sent as soon as the socket has room, off the dispatcher's
// thread. Only what passes the queue's bound is dropped.
class TembroClient {
  public:
    // sockaddr_un's path field holds 108 bytes, the terminating zero included.
    static constexpr size_t kMaxPathLength = sizeof(sockaddr_un::sun_path) - 1;

    TembroClient(std::string destPath, std::string bindPath, TembroCommunicator& dispatcher);
    TembroClient(std::string destPath, std::string bindPath, TembroCommunicator& dispatcher,
                 std::vector<uint16_t> messageTypes);
    // Closes the socket if it is still open; the socket file stays.
    virtual ~TembroClient();

    TembroClient(const TembroClient&) = delete;
    TembroClient& operator=(const TembroClient&) = delete;

    // Creates and binds the socket and makes the standing registrations. Ends
    // the process with status 1 when the socket cannot be created or bound.
    void start();
    // Closes the socket; frames delivered afterwards are dropped.
    void stop();
    // One poll of the socket and, if a request came, one request/reply
    // exchange with the co-processor. Polling thread only.
    void process();

    // Forwards one frame to the client; the byte count sent, or negative.
    virtual int send(const unsigned char* data, unsigned int len);
    // Waits up to 1 ms for a request datagram; its length (at most `size`),
    // 0 when none came, negative on a receive error.
    virtual int receive(unsigned char* buf, unsigned int size);

    // The socket the client's requests arrive on, for a wait over several
    // clients; -1 while the client is not started.
    int requestDescriptor() const { return socketFd; }

    // Every frame the dispatcher delivers to this client comes here: it is
    // forwarded and a waiting `process` wakes.
    void responseRecdCallback(const unsigned char* data, unsigned int len);

    // Frames that the client's socket cannot take wait in the client's queue
    // once a sender drains it: `wakeup` is signalled whenever the queue has
    // frames again. Without a sender they are dropped at once.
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
    // The client's own socket, which frames are sent to.
    const std::string& destinationPath() const { return destPath; }

    const ClientCounters& counters() const { return clientCounters; }
    // The client's number in the link's capture (tembro::capture).
    void setCaptureNumber(uint8_t number) {
        captureNumber.store(number, std::memory_order_relaxed);
    }

    // Held for one whole request/reply exchange, so at most one request is in
    // flight on the link at any time.
    static std::mutex rm;

  protected:
    // Waits up to kClientReceiveWait for the socket to become readable;
    // true when it did.
    bool waitReadable() const;
    // One datagram to `destAddr`, if the socket there may receive this
    // client's frames (see the class comment); -1 when refused or failed.
    // Notes what became of it for the counters and the capture.
    int sendDatagram(const unsigned char* data, size_t len);
    int fd() const { return socketFd; }
    // For the receive variants: counts one datagram of `size` bytes, of
    // which `kept` were read into `data`, by its shape (`frames`: whole
    // frames are expected, else bare payloads).
    void countDatagramShape(const unsigned char* data, size_t size, size_t kept, bool frames);

  private:
    // What a frame for the client counts as once it reaches the socket.
    enum class Delivery : uint8_t { Standing, Reply, LateReply };

    FrameCallback boundCallback();
    // Whether `st`, what is at destPath, may receive this client's frames.
    bool destinationTrusted(const struct stat& st) const;
    // Connects `sendFd` to the client's socket if it passes the check.
    bool connectDestination();
    // Connects `sendFd` anew to whatever passes the check at the path now,
    // counting a change of socket; false when nothing does.
    bool reconnectDestination();
    // Leaves `sendFd` connected to nothing.
    void disconnectDestination();
    // Puts a frame the socket could not take behind those waiting (the
    // result `send` gives), or drops it beyond the queue's bound (-1).
    int enqueue(const unsigned char* data, size_t len);
    // The client went away: the frames waiting for it are lost.
    void dropQueue();
    void countDelivered(Delivery delivery);

    std::string bindPath;
    std::string destPath;
    MonotonicCondition responseCv;
    std::mutex responseMutex;
    std::vector<uint16_t> messageTypes;
    TembroCommunicator& dispatcher;
    int socketFd = -1;
    // Guards the way to the client's socket: `sendFd` and its connection,
    // the queue and its state, what is being delivered and what became of
    // it, and the delivery counters. Taken after responseMutex when both
    // are held; the queue's thread takes only this one.
    std::mutex deliveryMutex;
    // Unbound, connected to the client's socket while `destConnected`;
    // which socket that is, by its file.
    int sendFd = -1;
    bool destConnected = false;
    dev_t connectedDevice = 0;
    ino_t connectedInode = 0;
    sockaddr_un bindAddr{};
    sockaddr_un destAddr{};
    // Frames delivered so far, guarded by responseMutex: `process` notes the
    // count before it sends a request and waits for it to change, so a reply
    // that is delivered before the wait begins still ends it.
    uint64_t deliveredCount = 0;
    // Group allowed to send requests and to own destination sockets; -1 when
    // the system has no such group.
    long clientGid = -1;

    ClientCounters clientCounters;
    // Set on one thread, read on the polling and receive threads.
    std::atomic<uint8_t> captureNumber{0};
    // Guarded by responseMutex: whether `process` is between sending a
    // request and the end of its wait (a reply delivered then came in
    // time).
    bool inExchange = false;
    // What the frame being delivered counts as, and what became of the one
    // `send` was last given: set and read on the delivering thread around
    // its call of `send`, atomic only because a caller of `send` may be on
    // another thread.
    std::atomic<Delivery> delivering{Delivery::Standing};
    std::atomic<tembro::capture::Outcome> lastDelivery{tembro::capture::Outcome::NotForwarded};
    // Guarded by deliveryMutex: the frames waiting for room in the client's
    // socket, and who sends them; whether frames are being dropped at the
    // queue's bound (one line says so at the start of each such run).
    ClientQueue queue{tembro::limits::kClientQueueFrames, tembro::limits::kClientQueueBytes};
    WakeupEvent* queueWakeup = nullptr;
    bool droppingAtBound = false;
};
