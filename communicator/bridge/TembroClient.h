#pragma once

#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/MonotonicCondition.h"
#include "bridge/ClientOutlet.h"
#include "counts/ClientCounters.h"
#include "link/TembroCommunicator.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"

// The daemon's end of one local client: a unix datagram socket pair under the
// socket directory, along its two roads.
//
// Requests: the daemon binds `bindPath` and takes one whole request frame per
// datagram from it, hands it to the dispatcher and waits a short time for
// its reply. The bind socket is created mode 0660 and, when the group
// tembro::kClientGroupName exists, handed to that group, so only the daemon's
// user and that group can send requests.
//
// Deliveries: every frame meant for the client (the reply to a request, and
// frames of the client's standing types) goes as one datagram to the client's
// own socket at `destPath` through the endpoint's outlet (ClientOutlet),
// which believes only a socket of the daemon's user, of root or of that
// group, and keeps what the client's socket cannot take at once in a bounded
// queue. Each delivery is recorded in the link's capture with what became of
// it.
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

    // Forwards one frame to the client, as a standing frame is forwarded;
    // the byte count taken (sent, or waiting in the queue), or negative.
    virtual int send(const unsigned char* data, unsigned int len);
    // The request datagram waiting, without waiting for one: its length (at
    // most `size`), 0 when none is there, negative on a receive error.
    virtual int receive(unsigned char* buf, unsigned int size);
    // What the client speaks: whole frames, or (a border router) bare
    // payloads.
    virtual tembro::LocalClient::Speaks speaks() const {
        return tembro::LocalClient::Speaks::Frames;
    }

    // The socket the client's requests arrive on, for a wait over several
    // clients; -1 while the client is not started.
    int requestDescriptor() const { return socketFd; }

    // Every frame of the client's standing registrations comes here: it is
    // forwarded and a waiting `process` wakes.
    void responseRecdCallback(const unsigned char* data, unsigned int len);

    // The way to the client's socket, which a queue sender serves.
    ClientOutlet& outlet() { return clientOutlet; }

    const ClientCounters& counters() const { return clientCounters; }
    // The client's number in the link's capture (tembro::capture).
    void setCaptureNumber(uint8_t number) {
        captureNumber.store(number, std::memory_order_relaxed);
    }

    // Held for one whole request/reply exchange, so at most one request is in
    // flight on the link at any time.
    static std::mutex rm;

  protected:
    // What the client is sent of a frame, and what became of it: the whole
    // frame, through the outlet, as `kind`.
    virtual tembro::capture::Outcome forward(const unsigned char* data, unsigned int len,
                                             ClientOutlet::Kind kind);
    int fd() const { return socketFd; }
    // For the receive variants: counts one datagram of `size` bytes, of
    // which `kept` were read into `data`, by its shape (`frames`: whole
    // frames are expected, else bare payloads).
    void countDatagramShape(const unsigned char* data, size_t size, size_t kept, bool frames);

  private:
    // Both roads of frames to the client: a standing registration's, or the
    // reply to this client's request (a late one once its wait is over).
    void deliver(const unsigned char* data, unsigned int len, bool reply);
    FrameCallback standingCallback();
    FrameCallback replyCallback();

    std::string bindPath;
    std::string destPath;
    MonotonicCondition responseCv;
    std::mutex responseMutex;
    std::vector<uint16_t> messageTypes;
    TembroCommunicator& dispatcher;
    int socketFd = -1;
    sockaddr_un bindAddr{};
    // Frames delivered so far, guarded by responseMutex: `process` notes the
    // count before it sends a request and waits for it to change, so a reply
    // that is delivered before the wait begins still ends it.
    uint64_t deliveredCount = 0;

    ClientCounters clientCounters;
    // Takes its lock after responseMutex when both are held.
    ClientOutlet clientOutlet{destPath, clientCounters};
    // Set on one thread, read on the polling and receive threads.
    std::atomic<uint8_t> captureNumber{0};
    // Guarded by responseMutex: whether `process` is between sending a
    // request and the end of its wait (a reply delivered then came in
    // time).
    bool inExchange = false;
};
