#include "LinkMonitor.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ClientTable.h"
#include "LinkCapture.h"
#include "StopWatch.h"

namespace {

using tembro::capture::kRecordHeaderLength;

uint64_t nowMs() {
    return StopWatch::getMonotonicTime_us() / 1000;
}

void appendLine(std::string& text, const std::string& name, uint64_t value) {
    text += name + ' ' + std::to_string(value) + '\n';
}

// Whether the user `uid` is a member of `gid` by the group database.
bool userInGroup(uid_t uid, gid_t gid) {
    passwd entry{};
    passwd* found = nullptr;
    char storage[1024];
    if (getpwuid_r(uid, &entry, storage, sizeof storage, &found) != 0 || found == nullptr) {
        return false;
    }
    gid_t groups[64];
    int count = 64;
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups, &count) < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (groups[i] == gid) {
            return true;
        }
    }
    return false;
}

}  // namespace

LinkMonitor::LinkMonitor(std::string path, TembroCommunicator& link)
    : socketPath(std::move(path)), link(link) {}

// The thread runs on this object's members, so it has to be joined before they go; destroying a
// joinable std::thread would also end the process.
LinkMonitor::~LinkMonitor() {
    stop();
}

// Only the client's address is kept, so the client has to outlive the monitor's use of it. The
// list has no lock, and the running thread walks it.
void LinkMonitor::addClient(const char* name, TembroClient& client) {
    client.setCaptureNumber(tembro::capture::clientNumber(name));
    clients.emplace_back(name, &client);
}

bool LinkMonitor::start() {
    sockaddr_un address{};
    if (socketPath.size() >= sizeof address.sun_path || stopSignal.descriptor() < 0) {
        std::printf("monitor: cannot serve %s\n", socketPath.c_str());
        return false;
    }
    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::remove(socketPath.c_str());
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // As for the clients' sockets: never writable by others, not even for a
    // moment.
    const mode_t oldMask = umask(0117);
    const bool bound =
        listenFd >= 0 &&
        bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        listen(listenFd, tembro::monitor::kMaxConnections) == 0;
    umask(oldMask);
    if (!bound) {
        std::printf("monitor: cannot serve %s: %s\n", socketPath.c_str(), std::strerror(errno));
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
        }
        return false;
    }
    chmod(socketPath.c_str(), 0660);
    if (const group* g = getgrnam(tembro::kClientGroupName)) {
        clientGid = static_cast<long>(g->gr_gid);
        if (chown(socketPath.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0) {
            std::printf("could not give %s to group %s\n", socketPath.c_str(),
                        tembro::kClientGroupName);
        }
    }
    thread = std::thread(&LinkMonitor::run, this);
    return true;
}

void LinkMonitor::stop() {
    if (thread.joinable()) {
        stopSignal.signal();
        thread.join();
        stopSignal.clear();
    }
    for (Peer& peer : peers) {
        close(peer);
    }
    peers.clear();
    if (link.capture().capturing()) {
        link.capture().subscribe(false);
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
}

std::string LinkMonitor::countersText() const {
    const LinkCounters& c = link.counters();
    std::string text;
    appendLine(text, "link.up_ms", link.upTime_ms());
    if (c.frameSeen.load(std::memory_order_relaxed)) {
        const uint32_t now = static_cast<uint32_t>(nowMs());
        appendLine(text, "link.since_last_frame_ms",
                   now - c.lastFrameAt_ms.load(std::memory_order_relaxed));
    } else {
        text += "link.since_last_frame_ms -\n";
    }
    const std::pair<const char*, const LinkCounter*> linkCounts[] = {
        {"frames_received", &c.framesReceived},
        {"bytes_received", &c.bytesReceived},
        {"frames_sent", &c.framesSent},
        {"bytes_sent", &c.bytesSent},
        {"headers_rejected", &c.headersRejected},
        {"partial_headers_dropped", &c.partialHeadersDropped},
        {"payloads_incomplete", &c.payloadsIncomplete},
        {"frames_without_callback", &c.framesWithoutCallback},
        {"resyncs", &c.resyncs},
        {"bytes_skipped", &c.bytesSkipped},
        {"frames_misread", &c.framesMisread},
        {"writes_stalled", &c.writesStalled},
        {"writes_broken", &c.writesBroken},
        {"writes_while_down", &c.writesWhileDown},
        {"pauses", &c.pauses},
        {"resumes", &c.resumes},
    };
    for (const auto& [name, counter] : linkCounts) {
        appendLine(text, std::string("link.") + name, counter->read());
    }
    for (const auto& [clientName, client] : clients) {
        const ClientCounters& k = client->counters();
        const std::pair<const char*, const LinkCounter*> clientCounts[] = {
            {"requests_forwarded", &k.requestsForwarded},
            {"replies_delivered", &k.repliesDelivered},
            {"replies_late", &k.repliesLate},
            {"reply_waits_run_out", &k.replyWaitsRunOut},
            {"standing_delivered", &k.standingDelivered},
            {"frames_queued", &k.framesQueued},
            {"queue_high_water", &k.queueHighWater},
            {"dropped_queue_full", &k.droppedQueueFull},
            {"dropped_absent", &k.droppedAbsent},
            {"socket_changes", &k.socketChanges},
            {"datagrams_short", &k.datagramsShort},
            {"datagrams_long", &k.datagramsLong},
            {"datagrams_length_mismatch", &k.datagramsLengthMismatch},
        };
        for (const auto& [name, counter] : clientCounts) {
            appendLine(text, clientName + "." + name, counter->read());
        }
    }
    return text;
}

void LinkMonitor::run() {
    CaptureQueue& queue = link.capture();
    std::vector<unsigned char> records;
    for (;;) {
        std::vector<pollfd> watched{{stopSignal.descriptor(), POLLIN, 0},
                                    {listenFd, POLLIN, 0},
                                    {queue.descriptor(), POLLIN, 0}};
        uint64_t nextDeadline = 0;
        for (const Peer& peer : peers) {
            const bool pending = peer.outSent < peer.out.size();
            watched.push_back({peer.fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
            if (peer.state == Peer::State::AwaitingCommand &&
                (nextDeadline == 0 || peer.deadline_ms < nextDeadline)) {
                nextDeadline = peer.deadline_ms;
            }
        }
        const uint64_t now = nowMs();
        int timeout = nextDeadline == 0     ? -1
                      : nextDeadline <= now ? 0
                                            : static_cast<int>(nextDeadline - now);
        if (queue.capturing() && (timeout < 0 || timeout > CaptureQueue::kTakeInterval_ms)) {
            timeout = CaptureQueue::kTakeInterval_ms;
        }
        if (poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            break;
        }
        // Every take interval, or sooner when the records fill half the
        // buffer.
        if (queue.capturing()) {
            const uint32_t dropped = queue.take(records);
            distribute(records, dropped);
        }
        const uint64_t later = nowMs();
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            const short events = watched[3 + i].revents;
            bool keep = true;
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = readFrom(peer);
            }
            if (keep && peer.state == Peer::State::AwaitingCommand && peer.deadline_ms <= later) {
                keep = false;
            }
            if (keep) {
                keep = flush(peer);
            }
            if (!keep) {
                close(peer);
            }
        }
        for (size_t i = peers.size(); i-- > 0;) {
            if (peers[i].fd < 0) {
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if ((watched[1].revents & POLLIN) != 0) {
            accept();
        }
        if (subscribers() == 0 && queue.capturing()) {
            queue.subscribe(false);
        }
    }
}

void LinkMonitor::accept() {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const char* refusal = nullptr;
    if (!allowed(fd)) {
        refusal = "error: not allowed\n";
    } else if (peers.size() >= static_cast<size_t>(tembro::monitor::kMaxConnections)) {
        refusal = "error: busy, too many connections\n";
    }
    if (refusal != nullptr) {
        (void)!::send(fd, refusal, std::strlen(refusal), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    Peer peer;
    peer.fd = fd;
    peer.deadline_ms = nowMs() + tembro::monitor::kCommandWaitMs;
    peers.push_back(std::move(peer));
}

bool LinkMonitor::allowed(int fd) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    if (peer.uid == 0 || peer.uid == geteuid()) {
        return true;
    }
    if (clientGid < 0) {
        return false;
    }
    const gid_t gid = static_cast<gid_t>(clientGid);
    return peer.gid == gid || userInGroup(peer.uid, gid);
}

bool LinkMonitor::readFrom(Peer& peer) {
    char chunk[64];
    const ssize_t n = recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // Gone: a capture ends with its subscriber.
        return false;
    }
    if (n < 0 || peer.state != Peer::State::AwaitingCommand) {
        // Anything a subscriber sends later means nothing.
        return true;
    }
    peer.command.append(chunk, static_cast<size_t>(n));
    const size_t end = peer.command.find('\n');
    if (end == std::string::npos) {
        return peer.command.size() <= 32;
    }
    peer.command.resize(end);
    answer(peer);
    return true;
}

void LinkMonitor::answer(Peer& peer) {
    const auto say = [&peer](const std::string& text) {
        peer.out.insert(peer.out.end(), text.begin(), text.end());
    };
    peer.state = Peer::State::Answering;
    if (peer.command == tembro::monitor::kStats) {
        say("ok\n" + countersText());
    } else if (peer.command != tembro::monitor::kCapture) {
        say("error: unknown command '" + peer.command.substr(0, 32) + "': stats or capture\n");
    } else if (subscribers() >= tembro::monitor::kMaxSubscribers) {
        say("error: busy, too many captures\n");
    } else {
        // Records go only to peers in Capturing, and the status line and global header are queued
        // by then, so the header comes before any record.
        say("ok\n");
        unsigned char header[tembro::capture::kGlobalHeaderLength];
        tembro::capture::writeGlobalHeader(header);
        peer.out.insert(peer.out.end(), header, header + sizeof header);
        peer.state = Peer::State::Capturing;
        if (!link.capture().capturing()) {
            link.capture().subscribe(true);
        }
    }
}

void LinkMonitor::distribute(const std::vector<unsigned char>& records, uint32_t droppedBefore) {
    using namespace tembro::capture;
    for (Peer& peer : peers) {
        if (peer.state != Peer::State::Capturing) {
            continue;
        }
        // What was sent is gone from the queue before more is added.
        peer.out.erase(peer.out.begin(),
                       peer.out.begin() + static_cast<std::ptrdiff_t>(peer.outSent));
        peer.outSent = 0;
        peer.lost += droppedBefore;
        size_t at = 0;
        while (at + kRecordHeaderLength <= records.size()) {
            const size_t length = recordLength(records.data() + at);
            const size_t note = peer.lost != 0 ? kRecordHeaderLength + kPseudoHeaderLength + 4 : 0;
            if (peer.out.size() + note + length > kSubscriberQueue) {
                ++peer.lost;
            } else {
                if (note != 0) {
                    unsigned char lost[kRecordHeaderLength + kPseudoHeaderLength + 4];
                    writeRecordHead(lost, 0, Direction::Note, 0, Outcome::LostRecords, 4);
                    // Stamped as the record it comes before.
                    std::memcpy(lost, records.data() + at, 8);
                    for (int i = 0; i < 4; ++i) {
                        lost[sizeof lost - 1 - i] =
                            static_cast<unsigned char>(peer.lost >> (8 * i));
                    }
                    peer.out.insert(peer.out.end(), lost, lost + sizeof lost);
                    peer.lost = 0;
                }
                peer.out.insert(peer.out.end(), records.begin() + static_cast<std::ptrdiff_t>(at),
                                records.begin() + static_cast<std::ptrdiff_t>(at + length));
            }
            at += length;
        }
    }
}

bool LinkMonitor::flush(Peer& peer) {
    while (peer.outSent < peer.out.size()) {
        const ssize_t n = ::send(peer.fd, peer.out.data() + peer.outSent,
                                 peer.out.size() - peer.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        peer.outSent += static_cast<size_t>(n);
    }
    peer.out.clear();
    peer.outSent = 0;
    // An answer ends the connection once it is out; a capture goes on.
    return peer.state != Peer::State::Answering;
}

void LinkMonitor::close(Peer& peer) {
    if (peer.fd >= 0) {
        ::close(peer.fd);
        peer.fd = -1;
    }
}

int LinkMonitor::subscribers() const {
    int count = 0;
    for (const Peer& peer : peers) {
        // A peer closed earlier in this turn keeps its state until it is erased, so fd is checked
        // too; otherwise a capture asked for later in the same turn could be refused for a place
        // already free.
        count += peer.fd >= 0 && peer.state == Peer::State::Capturing ? 1 : 0;
    }
    return count;
}
