#include "bridge/TembroClient.h"

#include <grp.h>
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
    if (socketFd >= 0) {
        close(socketFd);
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
    if (socketFd < 0) {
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
    long clientGid = -1;
    if (const group* g = getgrnam(tembro::kClientGroupName)) {
        clientGid = static_cast<long>(g->gr_gid);
        if (chown(bindPath.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
            std::printf("could not give %s to group %s\n", bindPath.c_str(),
                        tembro::kClientGroupName);
        }
    }
    if (!clientOutlet.open(clientGid)) {
        fatalError("FATAL: could not create unix domain socket");
    }

    for (uint16_t type : messageTypes) {
        dispatcher.registerReceiveCallback(type, standingCallback());
    }
}

void TembroClient::stop() {
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
    clientOutlet.close();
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
        dispatcher.sendToTembro(request, static_cast<uint32_t>(received), replyCallback(),
                                captureNumber.load(std::memory_order_relaxed));
    if (sent != 0) {
        // The line is gone or failed under the write: no reply comes, so
        // none is waited for.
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
    using tembro::capture::Outcome;
    const Outcome outcome = forward(data, len, ClientOutlet::Kind::Standing);
    return outcome == Outcome::Delivered || outcome == Outcome::Queued ? static_cast<int>(len) : -1;
}

tembro::capture::Outcome TembroClient::forward(const unsigned char* data, unsigned int len,
                                               ClientOutlet::Kind kind) {
    return clientOutlet.deliver(data, len, kind);
}

int TembroClient::receive(unsigned char* buf, unsigned int size) {
    if (socketFd < 0) {
        return 0;
    }
    // MSG_TRUNC: the datagram's whole size, to count one that is cut.
    const ssize_t received = recvfrom(socketFd, buf, size, MSG_TRUNC, nullptr, nullptr);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : static_cast<int>(received);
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
    deliver(data, len, false);
}

void TembroClient::deliver(const unsigned char* data, unsigned int len, bool reply) {
    using tembro::capture::Direction;
    {
        // Held throughout, so that whether the frame came in time for a
        // request and whether it ended that request's wait are one decision.
        std::lock_guard<std::mutex> lock(responseMutex);
        const ClientOutlet::Kind kind = !reply       ? ClientOutlet::Kind::Standing
                                        : inExchange ? ClientOutlet::Kind::Reply
                                                     : ClientOutlet::Kind::LateReply;
        const tembro::capture::Outcome outcome = forward(data, len, kind);
        ++deliveredCount;
        dispatcher.capture().record(Direction::FromCoprocessor,
                                    captureNumber.load(std::memory_order_relaxed), outcome, data,
                                    len);
    }
    responseCv.notifyAll();
}

FrameCallback TembroClient::standingCallback() {
    return [this](unsigned char* frame, uint32_t length) { deliver(frame, length, false); };
}

FrameCallback TembroClient::replyCallback() {
    return [this](unsigned char* frame, uint32_t length) { deliver(frame, length, true); };
}
