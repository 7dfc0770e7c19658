#include "bridge/ClientOutlet.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

using tembro::capture::Outcome;

// The send failed because the client's socket holds all it may for now.
bool socketFull() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
}

}  // namespace

ClientOutlet::ClientOutlet(std::string path, ClientCounters& counters)
    : destPath(std::move(path)), counters(counters) {}

ClientOutlet::~ClientOutlet() {
    if (sendFd >= 0) {
        ::close(sendFd);
    }
}

bool ClientOutlet::open(long trustedGroup) {
    std::lock_guard<std::mutex> lock(mutex);
    // A longer path does not fit the address record; cutting it would send
    // to some other file.
    if (destPath.size() >= sizeof destAddr.sun_path) {
        return false;
    }
    destAddr.sun_family = AF_UNIX;
    std::memcpy(destAddr.sun_path, destPath.c_str(), destPath.size() + 1);
    trustedGid = trustedGroup;
    sendFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return sendFd >= 0;
}

void ClientOutlet::close() {
    std::lock_guard<std::mutex> lock(mutex);
    if (sendFd >= 0) {
        ::close(sendFd);
        sendFd = -1;
    }
    destConnected = false;
    dropQueue();
}

Outcome ClientOutlet::deliver(const unsigned char* data, size_t len, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sendFd < 0 || (!destConnected && !connectDestination())) {
        counters.droppedAbsent.add();
        return Outcome::ClientAbsent;
    }
    // Frames that wait go first.
    if (!queue.empty()) {
        return enqueue(data, len, kind);
    }
    ssize_t sent = ::send(sendFd, data, len, 0);
    if (sent < 0 && !socketFull()) {
        // The socket it was connected to is gone: whatever is at the path
        // now is checked before it gets this frame.
        if (!reconnectDestination()) {
            counters.droppedAbsent.add();
            return Outcome::ClientAbsent;
        }
        sent = ::send(sendFd, data, len, 0);
    }
    if (sent >= 0) {
        countDelivered(kind);
        return Outcome::Delivered;
    }
    if (socketFull()) {
        return enqueue(data, len, kind);
    }
    counters.droppedAbsent.add();
    return Outcome::ClientAbsent;
}

Outcome ClientOutlet::enqueue(const unsigned char* data, size_t len, Kind kind) {
    const bool wasEmpty = queue.empty();
    if (queueWakeup == nullptr || !queue.push(data, len, static_cast<uint8_t>(kind))) {
        counters.droppedQueueFull.add();
        if (queueWakeup != nullptr && !droppingAtBound) {
            droppingAtBound = true;
            std::printf(
                "%s: %zu frames (%zu bytes) wait for the client to read; frames for it "
                "are dropped until it does\n",
                destPath.c_str(), queue.datagrams(), queue.bytes());
        }
        return Outcome::ClientQueueFull;
    }
    droppingAtBound = false;
    counters.framesQueued.add();
    const uint64_t highest = counters.queueHighWater.read();
    if (queue.datagrams() > highest) {
        counters.queueHighWater.add(static_cast<uint32_t>(queue.datagrams() - highest));
    }
    if (wasEmpty) {
        queueWakeup->signal();
    }
    return Outcome::Queued;
}

void ClientOutlet::setQueueWakeup(WakeupEvent* wakeup) {
    std::lock_guard<std::mutex> lock(mutex);
    queueWakeup = wakeup;
}

int ClientOutlet::queueDescriptor() {
    std::lock_guard<std::mutex> lock(mutex);
    return !queue.empty() && destConnected ? sendFd : -1;
}

void ClientOutlet::sendQueued() {
    bool reconnected = false;
    for (;;) {
        // A batch of the oldest frames in one system call, which sends as
        // many as the client's socket has room for, in order; one batch a
        // turn of the lock, so the dispatcher's thread, which may be waiting
        // to deliver, waits for one call at most.
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty() || !destConnected) {
            return;
        }
        ClientQueue::Datagram batch[kSendBatch];
        mmsghdr messages[kSendBatch] = {};
        const size_t count = queue.oldest(batch, kSendBatch);
        for (size_t i = 0; i < count; ++i) {
            messages[i].msg_hdr.msg_iov = batch[i].pieces;
            messages[i].msg_hdr.msg_iovlen = batch[i].pieceCount;
        }
        const int sent = sendmmsg(sendFd, messages, static_cast<unsigned>(count), 0);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) {
                countDelivered(static_cast<Kind>(batch[i].tag));
                queue.pop();
            }
            if (static_cast<size_t>(sent) < count) {
                // The socket is full again.
                return;
            }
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

void ClientOutlet::recheckDestination() {
    std::lock_guard<std::mutex> lock(mutex);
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

void ClientOutlet::dropQueue() {
    counters.droppedAbsent.add(static_cast<uint32_t>(queue.datagrams()));
    queue.clear();
    droppingAtBound = false;
}

void ClientOutlet::countDelivered(Kind kind) {
    switch (kind) {
        case Kind::Standing:
            counters.standingDelivered.add();
            break;
        case Kind::Reply:
            counters.repliesDelivered.add();
            break;
        case Kind::LateReply:
            counters.repliesLate.add();
            break;
    }
}

bool ClientOutlet::connectDestination() {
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

bool ClientOutlet::reconnectDestination() {
    const bool wasConnected = destConnected;
    const dev_t device = connectedDevice;
    const ino_t inode = connectedInode;
    // Frames must never go on to a socket that is no longer at the path,
    // should the new connect fail.
    disconnectDestination();
    connectDestination();
    if (wasConnected != destConnected ||
        (destConnected && (device != connectedDevice || inode != connectedInode))) {
        counters.socketChanges.add();
    }
    return destConnected;
}

void ClientOutlet::disconnectDestination() {
    sockaddr nowhere{};
    nowhere.sa_family = AF_UNSPEC;
    connect(sendFd, &nowhere, sizeof nowhere);
    destConnected = false;
}

bool ClientOutlet::destinationTrusted(const struct stat& st) const {
    return S_ISSOCK(st.st_mode) &&
           (st.st_uid == geteuid() || st.st_uid == 0 ||
            (trustedGid >= 0 && static_cast<long>(st.st_gid) == trustedGid));
}
