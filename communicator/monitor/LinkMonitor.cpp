/*
 * Serves a local stream socket on which a peer sends one command and gets either the counters as
 * text or a running capture of the link. A single thread polls the stop signal, the listening
 * socket, the capture queue and the peers. Records taken from the queue are copied into each
 * capturing peer's own output buffer, and flush() sends from there without blocking, so a slow
 * reader loses records and holds up neither the link nor other peers. The peers belong to that
 * thread while it runs; stop() touches them only after joining it.
 */
#include "monitor/LinkMonitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/StopWatch.h"
#include "counts/CounterNames.h"
#include "protocol/CaptureCodec.h"
#include "protocol/CaptureReader.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"

namespace {

using tembro::capture::kLostNoteLength;

uint64_t nowMs() {
    return StopWatch::getMonotonicTime_us() / 1000;
}

void appendLine(std::string& text, const std::string& name, uint64_t value) {
    text += name + ' ' + std::to_string(value) + '\n';
}

}  // namespace

LinkMonitor::LinkMonitor(std::string path, const LinkCounters& link, CaptureQueue& capture,
                         uint64_t startedAt_us, PeerAccess access)
    : socketPath(std::move(path)),
      link(link),
      capture(capture),
      startedAt_us(startedAt_us),
      access(access) {}

LinkMonitor::~LinkMonitor() {
    stop();
}

// Keeps a pointer, so the counters must outlive the monitor. The list has no lock and
// countersText() walks it on the monitor's thread too, so every client is added before start().
void LinkMonitor::addClient(const char* name, const ClientCounters& counters) {
    clients.emplace_back(name, &counters);
}

// Collects the first obstacle in `why`, where empty means none so far. On failure it prints that
// reason, leaves no descriptor open and returns false without starting the thread.
bool LinkMonitor::start() {
    sockaddr_un address{};
    std::string why;
    // The terminating null has to fit too, since size() + 1 bytes are copied here and in
    // prepareSocketPath(): a sun_path of 108 bytes, as on Linux, takes a path of at most 107.
    if (socketPath.size() >= sizeof address.sun_path) {
        why = "the path is too long for a unix socket";
    } else if (stopSignal.descriptor() < 0) {
        why = "no wake-up event for its thread";
    } else {
        why = prepareSocketPath();
    }
    if (why.empty()) {
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        // As for the clients' sockets: never writable by others, not even for
        // a moment.
        const mode_t oldMask = umask(0117);
        // bind creates the file with 0777 less the mask 0117, which is 0660.
        const bool bound =
            listenFd >= 0 &&
            bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(listenFd, tembro::monitor::kMaxConnections) == 0;
        // The mask belongs to the whole process, so it is put back on success and failure alike.
        // The call leaves errno alone, so the reason printed below is still that of the failed
        // step.
        umask(oldMask);
        if (!bound) {
            why = std::strerror(errno);
        }
    }
    if (!why.empty()) {
        std::printf("monitor: cannot serve %s: %s; the link runs without a monitor\n",
                    socketPath.c_str(), why.c_str());
        if (listenFd >= 0) {
            ::close(listenFd);
            listenFd = -1;
        }
        return false;
    }
    chmod(socketPath.c_str(), 0660);
    // A uid of -1 leaves the owner as it is. A failed change of group is only reported: the
    // monitor still serves those who can reach the socket.
    if (access.group() != PeerAccess::kNoGroup &&
        chown(socketPath.c_str(), static_cast<uid_t>(-1), access.group()) != 0) {
        std::printf("could not give %s to group %s\n", socketPath.c_str(),
                    tembro::kClientGroupName);
    }
    // Started last, because the thread uses listenFd without a lock.
    thread.start("tc-monitor", tembro::limits::kThreadStackBytes, [this] { run(); });
    return true;
}

// Makes the path free for bind, which fails on any existing file, even a socket nobody listens on.
// Returns an empty string when the path is free, otherwise the reason for start() to print.
std::string LinkMonitor::prepareSocketPath() const {
    // The directory is the monitor's own: made for the daemon's user and
    // group when it is missing.
    const size_t slash = socketPath.rfind('/');
    struct stat st;
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = socketPath.substr(0, slash);
        if (stat(dir.c_str(), &st) != 0) {
            // A mask of 0027 lets 0750 through whole; an inherited 0077 would leave 0700 and shut
            // the group out. Only the last directory is made, so a missing parent is a failure.
            const mode_t oldMask = umask(0027);
            const bool made = mkdir(dir.c_str(), 0750) == 0;
            umask(oldMask);
            if (!made) {
                return "cannot make its directory " + dir + " (" + std::strerror(errno) + ")";
            }
            if (access.group() != PeerAccess::kNoGroup) {
                (void)!chown(dir.c_str(), static_cast<uid_t>(-1), access.group());
            }
        }
    }
    // lstat looks at the name itself, so a symbolic link that points nowhere still counts as
    // something in the way.
    if (lstat(socketPath.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : std::strerror(errno);
    }
    const std::string what =
        (S_ISSOCK(st.st_mode) ? "a socket of uid " : "a file of uid ") + std::to_string(st.st_uid);
    if (S_ISSOCK(st.st_mode)) {
        // One that answers is in use, by another daemon's monitor or by
        // whoever put it there first, and is not ours to take; one that
        // refuses was left by an earlier run.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // A non-blocking connect to a unix socket gives EAGAIN when the listener's backlog is
        // full, so a busy owner counts as one that answers.
        const bool answered =
            probe >= 0 &&
            (connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
             errno == EAGAIN);
        if (probe >= 0) {
            ::close(probe);
        }
        if (answered) {
            return what + " is in use there";
        }
    }
    // A file that is not a socket comes here without a probe and is removed as well. unlink
    // refuses a directory, and that reason goes back to start().
    if (unlink(socketPath.c_str()) != 0) {
        return what + " is there and cannot be removed (" + std::strerror(errno) + ")";
    }
    return "";
}

// May be called again, as the destructor does: each step first checks that there is something to
// undo. The signal is cleared only after the join, so the thread cannot miss it.
void LinkMonitor::stop() {
    if (thread.joinable()) {
        stopSignal.signal();
        thread.join();
        stopSignal.clear();
    }
    for (Peer& peer : peers) {
        // What the sockets take at once, and the last word of each capture.
        if (peer.state == Peer::State::Capturing || peer.state == Peer::State::Ending) {
            peer.state = Peer::State::Ending;
            // One pass that does not block: a subscriber whose socket is full loses the rest
            // instead of delaying the stop.
            flush(peer);
        }
        close(peer);
    }
    peers.clear();
    if (capture.capturing()) {
        capture.subscribe(false);
    }
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
}

// Runs on the monitor's thread for a stats command and on the main thread after SIGUSR1, so it
// only reads shared state. The values are read one after another and are not a snapshot of one
// instant.
std::string LinkMonitor::countersText() const {
    namespace counters = tembro::counters;
    const LinkCounters& c = link;
    std::string text;
    appendLine(text, counters::link(counters::kUpMs),
               (StopWatch::getMonotonicTime_us() - startedAt_us) / 1000);
    if (c.frameSeen.load(std::memory_order_relaxed)) {
        // In 32 bits the millisecond clock wraps after about 49.7 days. Unsigned subtraction stays
        // right across the wrap when the stamp was cut the same way: now 5 and a stamp of
        // 4294967290 give 11.
        const uint32_t now = static_cast<uint32_t>(nowMs());
        appendLine(text, counters::link(counters::kSinceLastFrameMs),
                   now - c.lastFrameAt_ms.load(std::memory_order_relaxed));
    } else {
        // The line is printed even without a value, so a reader finds the same names in every
        // answer.
        text += counters::link(counters::kSinceLastFrameMs) + " -\n";
    }
    if (c.lineGone.load(std::memory_order_relaxed)) {
        const uint32_t now = static_cast<uint32_t>(nowMs());
        appendLine(text, counters::link(counters::kLineGoneForMs),
                   now - c.lineGoneAt_ms.load(std::memory_order_relaxed));
    } else {
        text += counters::link(counters::kLineGoneForMs) + " -\n";
    }
    // The name tables drive the output: a counter entered there is printed without a change here.
    for (const auto& named : counters::kLinkNames) {
        appendLine(text, counters::link(named.counter), (c.*named.counter).read());
    }
    for (const auto& [clientName, client] : clients) {
        const ClientCounters& k = *client;
        for (const auto& named : counters::kClientNames) {
            appendLine(text, counters::client(clientName, named.counter),
                       (k.*named.counter).read());
        }
    }
    for (const auto& named : counters::kCaptureNames) {
        appendLine(text, counters::capture(named.counter), (captureCounts.*named.counter).read());
    }
    return text;
}

void LinkMonitor::run() {
    CaptureQueue& queue = capture;
    std::vector<unsigned char> records;
    int emptyTurns = 0;
    threadProgress.idleEnds();
    for (;;) {
        // After kEmptyTurnsToSpin turns in a row that achieved nothing, progress is no longer
        // marked, so a loop that poll keeps waking for nothing does not look alive to the
        // watchdog.
        const bool marking = emptyTurns < kEmptyTurnsToSpin;
        if (marking) {
            threadProgress.turn();
        }
        // Slots 0 to 2 are fixed and peer i sits at 3 + i. The list of peers must not change
        // between here and the loop that reads those slots.
        std::vector<pollfd> watched{{stopSignal.descriptor(), POLLIN, 0},
                                    {listenFd, POLLIN, 0},
                                    {queue.descriptor(), POLLIN, 0}};
        uint64_t nextDeadline = 0;
        for (const Peer& peer : peers) {
            const bool pending = peer.outSent < peer.out.size();
            // A socket whose other side has shut down stays readable for good, and one with room
            // stays writable, so asking for either without need would make poll return at once
            // every time.
            watched.push_back(
                {peer.fd, static_cast<short>((peer.shut ? 0 : POLLIN) | (pending ? POLLOUT : 0)),
                 0});
            if (peer.deadline_ms != 0 && (nextDeadline == 0 || peer.deadline_ms < nextDeadline)) {
                nextDeadline = peer.deadline_ms;
            }
        }
        const uint64_t now = nowMs();
        // With deadlines at 5000 and 7000 and the clock at 4200, the wait is 800 ms; a deadline
        // already passed gives 0, and no deadline gives -1, a wait without limit.
        int timeout = nextDeadline == 0     ? -1
                      : nextDeadline <= now ? 0
                                            : static_cast<int>(nextDeadline - now);
        if (queue.capturing() && (timeout < 0 || timeout > CaptureQueue::kTakeInterval_ms)) {
            timeout = CaptureQueue::kTakeInterval_ms;
        }
        // Asleep until a peer, a burst of records or a stop wakes it.
        const bool idle = timeout < 0 && marking;
        if (idle) {
            threadProgress.idleBegins();
        }
        const int ready = poll(watched.data(), watched.size(), timeout);
        if (idle) {
            threadProgress.idleEnds();
        }
        // An interrupted wait is not an error: the turn goes on with no events reported.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            break;
        }
        // A wait that ran its time did what it was for.
        bool worked = ready == 0;
        // Accepting, reading, sending and closing all raise `activity`, so comparing it at the end
        // of the turn shows whether any peer was really served.
        const uint64_t activityBefore = activity;
        // Every take interval, or sooner when the records fill half the
        // buffer. A wake-up left from a capture that has ended is cleared
        // the same way.
        const bool woken = (watched[2].revents & POLLIN) != 0;
        if (queue.capturing() || woken) {
            // The loss is counted once here for the whole monitor, and distribute() adds it to
            // each capturing peer's own tally.
            const uint32_t dropped = queue.take(records);
            captureCounts.lostBufferFull.add(dropped);
            distribute(records, dropped);
            worked = worked || woken;
        }
        const uint64_t later = nowMs();
        // Reading comes before the deadline check, so a command that arrives whole in this turn
        // clears its deadline in time. A closed peer is only marked with fd -1 here, which keeps
        // the slots of the others matched.
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            const short events = watched[3 + i].revents;
            bool keep = true;
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
                keep = readFrom(peer, later);
            }
            if (keep && peer.deadline_ms != 0 && peer.deadline_ms <= later) {
                keep = false;
            }
            if (keep) {
                keep = flush(peer);
            }
            if (!keep) {
                close(peer);
            }
        }
        // Goes backwards, so that an erase moves only peers already looked at.
        for (size_t i = peers.size(); i-- > 0;) {
            if (peers[i].fd < 0) {
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Comes after the peers' loop because a new peer has no slot in `watched`, and after the
        // sweep so that places just freed count as free.
        if ((watched[1].revents & POLLIN) != 0) {
            accept();
        }
        if (subscribers() == 0 && queue.capturing()) {
            queue.subscribe(false);
        }
        emptyTurns = worked || activity != activityBefore ? 0 : emptyTurns + 1;
    }
    threadProgress.idleBegins();
}

// Takes one connection per turn; others still waiting keep the listening socket readable for the
// next poll. A refused peer gets one line, if its socket takes it, and never enters the list.
void LinkMonitor::accept() {
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ++activity;
    const char* refusal = nullptr;
    if (!access.admits(fd)) {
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
    // A silent peer can hold one of the limited places only this long.
    peer.deadline_ms = nowMs() + tembro::monitor::kCommandWaitMs;
    peers.push_back(std::move(peer));
}

// Returns false when the peer is to be closed. It reads at most one chunk, and poll reports
// whatever is left on the next turn.
bool LinkMonitor::readFrom(Peer& peer, uint64_t now_ms) {
    if (peer.shut) {
        // Nothing more to read: a hang-up or an error says it has gone.
        return false;
    }
    char chunk[64];
    const ssize_t n = recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return true;
    }
    ++activity;
    if (n < 0) {
        return false;
    }
    if (n == 0) {
        peer.shut = true;
        // A subscriber that ends its capture hears the rest, and of its
        // losses, within the time a command has; an answer goes out whole.
        if (peer.state == Peer::State::Capturing) {
            peer.state = Peer::State::Ending;
            peer.deadline_ms = now_ms + tembro::monitor::kCommandWaitMs;
        }
        // A peer that ends before its newline has asked nothing and is closed. The others stay, as
        // a half-closed socket can still be sent to.
        return peer.state != Peer::State::AwaitingCommand;
    }
    if (peer.state != Peer::State::AwaitingCommand) {
        // Anything a subscriber sends later means nothing.
        return true;
    }
    peer.command.append(chunk, static_cast<size_t>(n));
    const size_t end = peer.command.find('\n');
    if (end == std::string::npos) {
        // Without a newline, 32 bytes keep waiting for more and 33 close the connection
        // unanswered.
        return peer.command.size() <= 32;
    }
    // Drops the newline and anything behind it, so a connection carries one command.
    peer.command.resize(end);
    peer.deadline_ms = 0;
    answer(peer);
    return true;
}

// Only queues the answer; flush() sends it later in the same turn. The state starts as Answering,
// which closes the connection once the output is out, and only an accepted capture changes it.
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
        say("ok\n");
        // The header has to precede the first record. This turn's records were handed out before
        // commands were read, so the capture begins with the next take.
        unsigned char header[tembro::capture::kGlobalHeaderLength];
        tembro::capture::writeGlobalHeader(header);
        peer.out.insert(peer.out.end(), header, header + sizeof header);
        peer.state = Peer::State::Capturing;
        if (!capture.capturing()) {
            capture.subscribe(true);
        }
    }
}

// Gives each capturing peer its own copy of the records; a peer in Ending gets no new ones.
void LinkMonitor::distribute(const std::vector<unsigned char>& records, uint32_t droppedBefore) {
    for (Peer& peer : peers) {
        if (peer.state != Peer::State::Capturing) {
            continue;
        }
        // What was sent is gone from the queue before more is added.
        peer.out.erase(peer.out.begin(),
                       peer.out.begin() + static_cast<std::ptrdiff_t>(peer.outSent));
        peer.outSent = 0;
        peer.lost += droppedBefore;
        // The queue holds whole records, as its writers made them.
        CaptureReader reader(CaptureReader::Start::Record);
        reader.read(records.data(), records.size(), [&](const tembro::capture::Record& record) {
            const size_t note = peer.lost != 0 ? kLostNoteLength : 0;
            // A record goes in whole or not at all, together with the note due before it, so the
            // stream is never cut inside a record. If three in a row do not fit, `lost` reaches 3,
            // and the next one that fits follows a note saying 3.
            if (peer.out.size() + note + record.wholeLength > kSubscriberQueue) {
                ++peer.lost;
                captureCounts.lostQueueFull.add();
                return;
            }
            if (note != 0) {
                // Stamped as the record it comes before.
                tellLosses(peer, record.wallMicros);
            }
            peer.out.insert(peer.out.end(), record.whole, record.whole + record.wholeLength);
        });
    }
}

// Resets the tally, so each loss is told once. The caller sees to the room: distribute() counts
// the note in, and flush() calls only with an empty buffer.
void LinkMonitor::tellLosses(Peer& peer, uint64_t wallMicros) {
    unsigned char note[kLostNoteLength];
    tembro::capture::writeLostNote(note, wallMicros, peer.lost);
    peer.out.insert(peer.out.end(), note, note + sizeof note);
    peer.lost = 0;
}

// Sends until the buffer is empty or the socket is full, and returns false when the connection is
// to be closed.
bool LinkMonitor::flush(Peer& peer) {
    const bool capture = peer.state == Peer::State::Capturing || peer.state == Peer::State::Ending;
    for (;;) {
        while (peer.outSent < peer.out.size()) {
            const ssize_t n = ::send(peer.fd, peer.out.data() + peer.outSent,
                                     peer.out.size() - peer.outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                // A full socket keeps the peer in any state: outSent remembers the place, and
                // POLLOUT wakes the thread to go on from there.
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            peer.outSent += static_cast<size_t>(n);
            ++activity;
        }
        peer.out.clear();
        peer.outSent = 0;
        // Losses that no later record has told yet are told now that the
        // queue has drained: a quiet line or the end of the capture does
        // not keep them back.
        if (!capture || peer.lost == 0) {
            break;
        }
        // The loop goes round once more to send this note, then finds `lost` at 0 and ends.
        tellLosses(peer, CaptureQueue::wallClock_us());
    }
    // An answer ends the connection once it is out, and so does a capture
    // that its subscriber has ended; a capture goes on, and a peer may
    // still be on its way to a command.
    return peer.state != Peer::State::Answering && peer.state != Peer::State::Ending;
}

void LinkMonitor::close(Peer& peer) {
    if (peer.fd >= 0) {
        ::close(peer.fd);
        peer.fd = -1;
        ++activity;
    }
}

// Peers in Ending are not counted, so a capture that is winding down already leaves room for a new
// one.
int LinkMonitor::subscribers() const {
    int count = 0;
    for (const Peer& peer : peers) {
        count += peer.fd >= 0 && peer.state == Peer::State::Capturing ? 1 : 0;
    }
    return count;
}
