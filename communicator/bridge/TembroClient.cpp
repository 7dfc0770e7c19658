#include "bridge/TembroClient.h"

#include <grp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/FatalError.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

std::mutex TembroClient::rm;

namespace {

void fillAddress(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
}

}  // namespace

TembroClient::TembroClient(std::string destPath, std::string bindPath,
                           TembroCommunicator& dispatcher)
    : TembroClient(std::move(destPath), std::move(bindPath), dispatcher, {}) {}

TembroClient::TembroClient(std::string destPath, std::string bindPath,
                           TembroCommunicator& dispatcher, std::vector<uint16_t> messageTypes)
    : bindPath(std::move(bindPath)),
      destPath(std::move(destPath)),
      messageTypes(std::move(messageTypes)),
      dispatcher(dispatcher) {}

TembroClient::~TembroClient() {
    for (int descriptor : {socketFd, sendFd}) {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
}

void TembroClient::start() {
    // A longer path does not fit the address record; cutting it would bind or
    // send to some other file.
    for (const std::string* path : {&bindPath, &destPath}) {
        if (path->size() > kMaxPathLength) {
            fatalError("FATAL: unix domain socket path longer than %zu characters: %s",
                       kMaxPathLength, path->c_str());
        }
    }

    socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sendFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd < 0 || sendFd < 0) {
        fatalError("FATAL: could not create unix domain socket");
    }

    std::remove(bindPath.c_str());
    fillAddress(bindAddr, bindPath);
    // The file is created by bind with the umask's mode; narrowing the umask
    // for the call means nobody outside owner and group ever sees it writable
    // (a chmod afterwards would leave a window in which another user could
    // connect and keep sending).
    const mode_t oldMask = umask(0117);
    const int bound = bind(socketFd, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr);
    umask(oldMask);
    if (bound != 0) {
        fatalError("FATAL: unix domain socket bind failed");
    }
    chmod(bindPath.c_str(), 0660);
    if (const group* g = getgrnam(tembro::kClientGroupName)) {
        clientGid = static_cast<long>(g->gr_gid);
        if (chown(bindPath.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
            std::printf("could not give %s to group %s\n", bindPath.c_str(),
                        tembro::kClientGroupName);
        }
    }

    fillAddress(destAddr, destPath);

    for (uint16_t type : messageTypes) {
        dispatcher.registerReceiveCallback(type, boundCallback());
    }
}

void TembroClient::stop() {
    std::lock_guard<std::mutex> lock(deliveryMutex);
    for (int* descriptor : {&socketFd, &sendFd}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
    destConnected = false;
    dropQueue();
}

void TembroClient::process() {
    unsigned char request[tembro::frame::kMaxLength];
    const int received = receive(request, sizeof request);
    if (received <= 0) {
        return;
    }
    // A one-byte datagram has no whole type, so the dispatcher registers no
    // reply for it: it is written as it is and nothing is waited for.
    const bool replyExpected = received >= 2;

    std::lock_guard<std::mutex> exchange(rm);
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(responseMutex);
        before = deliveredCount;
        inExchange = replyExpected;
    }
    const int32_t sent =
        dispatcher.sendToTembro(request, static_cast<uint32_t>(received), boundCallback(),
                                captureNumber.load(std::memory_order_relaxed));
    if (sent != 0) {
        // The line is gone: no reply comes, so none is waited for.
        std::lock_guard<std::mutex> lock(responseMutex);
        inExchange = false;
        return;
    }
    clientCounters.requestsForwarded.add();
    if (!replyExpected) {
        return;
    }

    std::unique_lock<std::mutex> lock(responseMutex);
    const bool delivered = responseCv.waitFor(lock, tembro::limits::kReplyWait,
                                              [this, before] { return deliveredCount != before; });
    inExchange = false;
    if (!delivered) {
        clientCounters.replyWaitsRunOut.add();
        std::puts("timeout waiting for response");
    }
}

int TembroClient::send(const unsigned char* data, unsigned int len) {
    return sendDatagram(data, len);
}

int TembroClient::receive(unsigned char* buf, unsigned int size) {
    if (!waitReadable()) {
        return 0;
    }
    // MSG_TRUNC: the datagram's whole size, to count one that is cut.
    const ssize_t received = recvfrom(socketFd, buf, size, MSG_TRUNC, nullptr, nullptr);
    if (received < 0) {
        return static_cast<int>(received);
    }
    const size_t kept = std::min<size_t>(static_cast<size_t>(received), size);
    countDatagramShape(buf, static_cast<size_t>(received), kept, true);
    return static_cast<int>(kept);
}

void TembroClient::countDatagramShape(const unsigned char* data, size_t size, size_t kept,
                                      bool frames) {
    using tembro::frame::kHeaderLength;
    if (size > kept) {
        clientCounters.datagramsLong.add();
    } else if (!frames) {
        return;
    } else if (size < kHeaderLength) {
        clientCounters.datagramsShort.add();
    } else if (size_t{kHeaderLength} + tembro::frame::readPayloadLength(data) != size) {
        clientCounters.datagramsLengthMismatch.add();
    }
}

void TembroClient::responseRecdCallback(const unsigned char* data, unsigned int len) {
    using tembro::capture::Outcome;
    {
        // Held throughout, so that whether the frame came in time for a
        // request and whether it ended that request's wait are one decision.
        std::lock_guard<std::mutex> lock(responseMutex);
        delivering.store(!dispatcher.deliveringReply() ? Delivery::Standing
                         : inExchange                  ? Delivery::Reply
                                                       : Delivery::LateReply,
                         std::memory_order_relaxed);
        lastDelivery.store(Outcome::NotForwarded, std::memory_order_relaxed);
        send(data, len);
        ++deliveredCount;
        dispatcher.noteDelivery(captureNumber.load(std::memory_order_relaxed),
                                lastDelivery.load(std::memory_order_relaxed));
    }
    responseCv.notifyAll();
}

bool TembroClient::waitReadable() const {
    if (socketFd < 0) {
        return false;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketFd, &readable);
    timeval timeout{0, static_cast<suseconds_t>(
                           std::chrono::microseconds(tembro::limits::kClientReceiveWait).count())};
    return select(socketFd + 1, &readable, nullptr, nullptr, &timeout) > 0;
}

namespace {

// The send failed because the client's socket holds all it may for now.
bool socketFull() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
}

}  // namespace

int TembroClient::sendDatagram(const unsigned char* data, size_t len) {
    using tembro::capture::Outcome;
    std::lock_guard<std::mutex> lock(deliveryMutex);
    lastDelivery.store(Outcome::ClientAbsent, std::memory_order_relaxed);
    if (socketFd < 0 || sendFd < 0 || (!destConnected && !connectDestination())) {
        clientCounters.droppedAbsent.add();
        return -1;
    }
    // Frames that wait go first.
    if (!queue.empty()) {
        return enqueue(data, len);
    }
    ssize_t sent = ::send(sendFd, data, len, 0);
    if (sent < 0 && !socketFull()) {
        // The socket it was connected to is gone: whatever is at the path
        // now is checked before it gets this frame.
        if (!reconnectDestination()) {
            clientCounters.droppedAbsent.add();
            return -1;
        }
        sent = ::send(sendFd, data, len, 0);
    }
    if (sent >= 0) {
        lastDelivery.store(Outcome::Delivered, std::memory_order_relaxed);
        countDelivered(delivering.load(std::memory_order_relaxed));
        return static_cast<int>(sent);
    }
    if (socketFull()) {
        return enqueue(data, len);
    }
    clientCounters.droppedAbsent.add();
    return -1;
}

int TembroClient::enqueue(const unsigned char* data, size_t len) {
    using tembro::capture::Outcome;
    const bool wasEmpty = queue.empty();
    if (queueWakeup == nullptr ||
        !queue.push(data, len, static_cast<uint8_t>(delivering.load(std::memory_order_relaxed)))) {
        lastDelivery.store(Outcome::ClientQueueFull, std::memory_order_relaxed);
        clientCounters.droppedQueueFull.add();
        if (queueWakeup != nullptr && !droppingAtBound) {
            droppingAtBound = true;
            std::printf(
                "%s: %zu frames (%zu bytes) wait for the client to read; frames for it "
                "are dropped until it does\n",
                destPath.c_str(), queue.datagrams(), queue.bytes());
        }
        return -1;
    }
    droppingAtBound = false;
    lastDelivery.store(Outcome::Queued, std::memory_order_relaxed);
    clientCounters.framesQueued.add();
    const uint64_t highest = clientCounters.queueHighWater.read();
    if (queue.datagrams() > highest) {
        clientCounters.queueHighWater.add(static_cast<uint32_t>(queue.datagrams() - highest));
    }
    if (wasEmpty) {
        queueWakeup->signal();
    }
    return static_cast<int>(len);
}

void TembroClient::setQueueWakeup(WakeupEvent* wakeup) {
    std::lock_guard<std::mutex> lock(deliveryMutex);
    queueWakeup = wakeup;
}

int TembroClient::queueDescriptor() {
    std::lock_guard<std::mutex> lock(deliveryMutex);
    return !queue.empty() && destConnected ? sendFd : -1;
}

void TembroClient::sendQueued() {
    bool reconnected = false;
    for (;;) {
        // One frame a turn of the lock, so the dispatcher's thread, which
        // may be waiting to deliver, waits for one send at most.
        std::lock_guard<std::mutex> lock(deliveryMutex);
        if (queue.empty() || !destConnected) {
            return;
        }
        const ClientQueue::Datagram next = queue.front();
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(next.pieces);
        message.msg_iovlen = next.pieceCount;
        if (sendmsg(sendFd, &message, 0) >= 0) {
            countDelivered(static_cast<Delivery>(next.tag));
            queue.pop();
            continue;
        }
        if (socketFull()) {
            return;
        }
        // The socket it was connected to is gone: the waiting frames go to
        // whatever trusted socket is at the path now, or to nobody; one that
        // fails as well gets nothing more.
        if (reconnected || !reconnectDestination()) {
            disconnectDestination();
            dropQueue();
            return;
        }
        reconnected = true;
    }
}

void TembroClient::recheckDestination() {
    std::lock_guard<std::mutex> lock(deliveryMutex);
    if (sendFd < 0) {
        return;
    }
    struct stat st;
    if (destConnected && lstat(destPath.c_str(), &st) == 0 && st.st_dev == connectedDevice &&
        st.st_ino == connectedInode && destinationTrusted(st)) {
        return;
    }
    if (!reconnectDestination()) {
        dropQueue();
    }
}

void TembroClient::dropQueue() {
    clientCounters.droppedAbsent.add(static_cast<uint32_t>(queue.datagrams()));
    queue.clear();
    droppingAtBound = false;
}

void TembroClient::countDelivered(Delivery delivery) {
    switch (delivery) {
        case Delivery::Standing:
            clientCounters.standingDelivered.add();
            break;
        case Delivery::Reply:
            clientCounters.repliesDelivered.add();
            break;
        case Delivery::LateReply:
            clientCounters.repliesLate.add();
            break;
    }
}

bool TembroClient::connectDestination() {
    struct stat st;
    // lstat: a symbolic link planted at the path is refused, not followed.
    if (lstat(destPath.c_str(), &st) != 0 || !destinationTrusted(st)) {
        return false;
    }
    destConnected =
        connect(sendFd, reinterpret_cast<const sockaddr*>(&destAddr), sizeof destAddr) == 0;
    if (destConnected) {
        connectedDevice = st.st_dev;
        connectedInode = st.st_ino;
    }
    return destConnected;
}

bool TembroClient::reconnectDestination() {
    const bool wasConnected = destConnected;
    const dev_t device = connectedDevice;
    const ino_t inode = connectedInode;
    // Frames must never go on to a socket that is no longer at the path,
    // should the new connect fail.
    disconnectDestination();
    connectDestination();
    if (wasConnected != destConnected ||
        (destConnected && (device != connectedDevice || inode != connectedInode))) {
        clientCounters.socketChanges.add();
    }
    return destConnected;
}

void TembroClient::disconnectDestination() {
    sockaddr nowhere{};
    nowhere.sa_family = AF_UNSPEC;
    connect(sendFd, &nowhere, sizeof nowhere);
    destConnected = false;
}

bool TembroClient::destinationTrusted(const struct stat& st) const {
    return S_ISSOCK(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0 ||
                                    (clientGid >= 0 && static_cast<long>(st.st_gid) == clientGid));
}

FrameCallback TembroClient::boundCallback() {
    return [this](unsigned char* frame, uint32_t length) { responseRecdCallback(frame, length); };
}
