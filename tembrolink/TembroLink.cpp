/*
 * Runs one client's exchange with the daemon for several threads at once. A request takes the
 * turn, waits out any hold on its reply type, drains the socket, sends, and then reads until its
 * reply is filed. Whichever thread reads a datagram sorts it with readOne and kindOf, so a
 * receiver may file another thread's reply and a requester may keep frames for a receiver. The
 * lock guards this shared state but is let go during polls, sends and the daemon queries, so state
 * must be looked at again afterwards. A noticed restart is remembered until one successful result
 * carries it.
 */
#include "tembrolink/TembroLink.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "protocol/FrameCodec.h"
#include "protocol/LinkCapture.h"
#include "tembrolink/MonitorCounters.h"
#include "tembrolink/Trust.h"

namespace {

constexpr int kLastType = 0xFFFF;

bool isFrameType(int type) {
    return type >= 0 && type <= kLastType;
}

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int TembroLink::open(const std::string& name, const std::string& dir,
                     std::unique_ptr<TembroLink>& link) {
    const tembro::LocalClient* entry = tembro::clients::find(name);
    if (entry == nullptr) {
        return -EINVAL;
    }
    const int trusted = Trust::checkDirectory(dir);
    if (trusted != 0) {
        return trusted;
    }
    // Until the end, made alone owns the handle, so an error return destroys it and leaves link
    // unchanged.
    std::unique_ptr<TembroLink> made(new TembroLink(*entry, dir));
    const int made_descriptors = made->openDescriptors();
    if (made_descriptors != 0) {
        return made_descriptors;
    }
    const int opened = made->socket.open(dir, entry->ownSocketPath(dir));
    if (opened != 0) {
        return opened;
    }
    epoll_event readable{};
    readable.events = EPOLLIN;
    if (epoll_ctl(made->ready.get(), EPOLL_CTL_ADD, made->socket.descriptor(), &readable) != 0) {
        return -errno;
    }
    link = std::move(made);
    return 0;
}

int TembroLink::openDescriptors() {
    for (int opened : {turnNews.open(), keptFrames.open()}) {
        if (opened != 0) {
            return opened;
        }
    }
    // Non-blocking, so the write in wake cannot block even when the counter is at its maximum.
    wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ready.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!wakeFd.valid() || !ready.valid()) {
        return -errno;
    }
    for (int fd : {keptFrames.descriptor(), wakeFd.get()}) {
        epoll_event readable{};
        readable.events = EPOLLIN;
        if (epoll_ctl(ready.get(), EPOLL_CTL_ADD, fd, &readable) != 0) {
            return -errno;
        }
    }
    return 0;
}

int TembroLink::request(const uint8_t* data, size_t length, int replyType, int timeoutMs,
                        Datagram& reply) {
    // kNoReply is refused because awaitedReply uses it for nothing awaited, so no datagram could
    // ever match.
    if (!Deadline::isValidTimeout(timeoutMs) || replyType == kNoReply) {
        return -EINVAL;
    }
    const Deadline deadline = Deadline::after(timeoutMs);
    std::unique_lock<std::mutex> held(lock);
    int result = takeTurnFor(held, replyType, deadline);
    if (result != 0) {
        return result;
    }
    // Nothing that came before the request went out is its reply.
    readUntil([] { return false; });
    // Set before the lock is let go for the send: another thread may read the reply before this
    // one has the lock back, and kindOf must already know it.
    awaitedReply = replyType;
    replyCame = false;
    held.unlock();
    const DaemonSocket::Outcome sent = daemon.send(data, length, deadline, wakeFd.get());
    held.lock();
    if (sent.restarted) {
        noteRestart();
    }
    if (sent.result != 0) {
        // No giveUp on this path: what was not sent leaves no late reply to look for.
        awaitedReply = kNoReply;
        releaseTurn();
        return notSent(sent.result);
    }
    result = awaitReply(held, deadline);
    if (result == 0) {
        // Taken before the turn is released, as the next request's reply goes into the same
        // replyFrame.
        reply = replyFrame;
        result = takeFlags(isStandingType(replyType) ? TEMBROLINK_FLAG_STANDING_TYPE : 0);
    } else {
        // Any failure after the send, a signal or a wake included, leaves a reply that may still
        // come.
        giveUp(replyType);
    }
    awaitedReply = kNoReply;
    replyCame = false;
    releaseTurn();
    return result;
}

int TembroLink::send(const uint8_t* data, size_t length, int replyType, int timeoutMs) {
    if (!Deadline::isValidTimeout(timeoutMs)) {
        return -EINVAL;
    }
    const Deadline deadline = Deadline::after(timeoutMs);
    std::unique_lock<std::mutex> held(lock);
    // Checked here because a send out of turn does not pass through takeTurn, which has its own
    // check.
    if (woken) {
        return -ECANCELED;
    }
    // Its reply could be taken for the reply of a request of the same type
    // that is out, or held: then it goes in turn, as a request would.
    const bool inTurn = isFrameType(replyType) &&
                        ((turnTaken && (awaitedReply == replyType || heldFor == replyType)) ||
                         lateReplies.holds(replyType, Clock::now()));
    // Only types 0 to 0xFFFF can go in turn: kNoReply (-1) and kAnyDatagram (0x10000) fall outside
    // and are sent at once.
    if (inTurn) {
        const int result = takeTurnFor(held, replyType, deadline);
        if (result != 0) {
            return result;
        }
    }
    held.unlock();
    const DaemonSocket::Outcome sent = daemon.send(data, length, deadline, wakeFd.get());
    held.lock();
    if (sent.restarted) {
        noteRestart();
    }
    if (inTurn) {
        releaseTurn();
    }
    return sent.result != 0 ? notSent(sent.result) : takeFlags();
}

int TembroLink::receive(int timeoutMs, Datagram& datagram) {
    if (!Deadline::isValidTimeout(timeoutMs)) {
        return -EINVAL;
    }
    const Deadline deadline = Deadline::after(timeoutMs);
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        if (woken) {
            return -ECANCELED;
        }
        // Tried before the deadline check, so a frame that is already there is returned even when
        // the time is up.
        if (takeNext(datagram)) {
            return takeFlags();
        }
        if (deadline.passed()) {
            return -EAGAIN;
        }
        // The kept frames' flag is polled too, because another thread may read the datagram from
        // the socket and keep it before this one wakes.
        const int waited = waitFor(held, {socket.descriptor(), keptFrames.descriptor()}, deadline);
        if (waited == -ETIMEDOUT) {
            return takeNext(datagram) ? takeFlags() : -EAGAIN;
        }
        if (waited != 0) {
            return waited;
        }
    }
}

void TembroLink::wake() {
    // Set before the write, so that a thread woken by the descriptor finds it true and reports
    // -ECANCELED.
    woken = true;
    const uint64_t one = 1;
    // Never read: the descriptor stays readable for every later wait.
    (void)!write(wakeFd.get(), &one, sizeof one);
}

TembroLink::Presence TembroLink::presence(const std::string& monitorDir, int timeoutMs,
                                          bool askStart) {
    if (!Deadline::isValidTimeout(timeoutMs)) {
        return {-EINVAL, -1};
    }
    const DaemonSocket::Outcome probed = daemon.probe();
    if (probed.restarted) {
        std::lock_guard<std::mutex> held(lock);
        noteRestart();
    }
    if (probed.result != 1 || !askStart) {
        return {probed.result, -1};
    }
    std::vector<MonitorCounters::Counter> counters;
    // The two clock readings enclose the fetch, so the up time was taken somewhere between them.
    const int64_t askedAt = monotonic_ms();
    const int fetched = MonitorCounters::fetch(tembro::monitor::socketPath(monitorDir),
                                               Deadline::after(timeoutMs), counters);
    const int64_t answeredAt = monotonic_ms();
    DaemonStart start;
    for (const MonitorCounters::Counter& counter : counters) {
        // A fetch that fails in parse can leave the counters before the bad line in the vector, so
        // they count only with a result of 0.
        if (fetched == 0 && counter.first == kUpTimeCounter) {
            start = DaemonStart::fromReading(askedAt, answeredAt, counter.second);
        }
    }
    if (start.known()) {
        std::lock_guard<std::mutex> held(lock);
        if (start.differsFrom(lastStart)) {
            noteRestart();
        }
        // Stored after noteRestart, which resets lastStart and would otherwise wipe the new
        // reading.
        lastStart = start;
    }
    return {1, start.started_ms()};
}

size_t TembroLink::kept() const {
    std::lock_guard<std::mutex> held(lock);
    return keptFrames.size();
}

uint64_t TembroLink::count(tembrolink_count which) const {
    std::lock_guard<std::mutex> held(lock);
    switch (which) {
        case TEMBROLINK_COUNT_KEPT_DROPPED:
            return keptFrames.dropped();
        case TEMBROLINK_COUNT_LATE_REPLIES:
            return lateSeen;
        case TEMBROLINK_COUNT_NOT_SENT:
            return notSentCount;
    }
    return 0;
}

int TembroLink::waitFor(std::unique_lock<std::mutex>& held, std::initializer_list<int> fds,
                        const Deadline& deadline) {
    // Room for two descriptors from the caller and the wake descriptor; a caller that passes more
    // needs a larger array.
    std::array<pollfd, 3> polled{};
    size_t n = 0;
    for (int fd : fds) {
        polled[n++] = pollfd{fd, POLLIN, 0};
    }
    polled[n++] = pollfd{wakeFd.get(), POLLIN, 0};
    held.unlock();
    const int waited = deadline.wait(polled.data(), n);
    held.lock();
    // A wake overrides whatever the poll returned, even a descriptor that became readable.
    return woken ? -ECANCELED : waited;
}

int TembroLink::takeTurn(std::unique_lock<std::mutex>& held, const Deadline& deadline) {
    if (woken) {
        return -ECANCELED;
    }
    if (!turnTaken) {
        holdTurn();
        return 0;
    }
    TurnQueue::Waiter me;
    int result = turnQueue.join(me);
    while (result == 0 && !me.given) {
        const int waited = waitFor(held, {me.flag->descriptor()}, deadline);
        // Looked at before the outcome of the wait: a turn may be handed over just as the time
        // runs out or a signal comes. Ignoring it would leave turnTaken set with nobody to release
        // it.
        if (me.given) {
            break;
        }
        if (waited == -ETIMEDOUT || (waited == 0 && deadline.passed())) {
            result = -EAGAIN;
        } else if (waited != 0) {
            result = waited;
        }
    }
    if (!me.given) {
        turnQueue.leave(me);
    }
    turnQueue.done(me);
    if (!me.given) {
        return result;
    }
    // For a turn handed over, turnTaken is already true; this records the new holder's thread.
    holdTurn();
    // A turn that comes when the time is up would only send a request that
    // cannot be waited for: on to the next.
    if (woken || deadline.passed()) {
        releaseTurn();
        return woken ? -ECANCELED : -EAGAIN;
    }
    return 0;
}

int TembroLink::takeTurnFor(std::unique_lock<std::mutex>& held, int replyType,
                            const Deadline& deadline) {
    int result = takeTurn(held, deadline);
    if (result == 0) {
        result = waitOutHold(held, replyType, deadline);
        if (result != 0) {
            // The caller owns the turn only on 0, so a failed hold must give it back here. That
            // also clears heldFor, which waitOutHold leaves set on its errors.
            releaseTurn();
        }
    }
    // An -EAGAIN is counted here, once; request and send pass it on without counting it again.
    return notSent(result);
}

void TembroLink::holdTurn() {
    turnTaken = true;
    turnHolder = std::this_thread::get_id();
}

void TembroLink::releaseTurn() {
    heldFor = kNoReply;
    // News meant for the request that ends must not wake the next holder.
    turnNews.lower();
    // Straight to the first in line, who takes it when it wakes.
    turnTaken = turnQueue.giveOn();
    turnHolder = std::thread::id();
}

int TembroLink::waitOutHold(std::unique_lock<std::mutex>& held, int replyType,
                            const Deadline& deadline) {
    if (!isFrameType(replyType)) {
        return 0;
    }
    // Lets readOne in another thread see which late reply this one waits for and raise turnNews
    // when it comes.
    heldFor = replyType;
    for (;;) {
        // A late reply waiting in the socket ends the hold.
        readUntil([&] { return !lateReplies.holds(replyType, Clock::now()); });
        if (!lateReplies.holds(replyType, Clock::now())) {
            heldFor = kNoReply;
            return 0;
        }
        // Waits to the nearer of the two ends. With the hold ending in 200 ms and the deadline in
        // 500 ms, the wait times out after about 200 ms, the deadline has not passed, and the next
        // round finds the hold over and returns 0.
        const int waited = waitFor(held, {socket.descriptor(), turnNews.descriptor()},
                                   deadline.earlier(lateReplies.holdEnd(replyType)));
        turnNews.lower();
        if (waited == -ETIMEDOUT && deadline.passed() &&
            lateReplies.holds(replyType, Clock::now())) {
            return -EAGAIN;
        }
        if (waited != 0 && waited != -ETIMEDOUT) {
            return waited;
        }
    }
}

int TembroLink::awaitReply(std::unique_lock<std::mutex>& held, const Deadline& deadline) {
    for (;;) {
        // Stops at the reply, so datagrams behind it stay in the socket for whoever reads next.
        readUntil([this] { return replyCame; });
        if (replyCame) {
            return 0;
        }
        const int waited = waitFor(held, {socket.descriptor(), turnNews.descriptor()}, deadline);
        turnNews.lower();
        // A reply filed by another thread during the wait counts before the wait's outcome, so it
        // is not lost to a timeout, signal or wake at the same moment.
        if (replyCame) {
            return 0;
        }
        if (waited == -ETIMEDOUT) {
            // One last look for a reply that reached the socket as the time ran out.
            readUntil([this] { return replyCame; });
            return replyCame ? 0 : -ETIMEDOUT;
        }
        if (waited != 0) {
            return waited;
        }
    }
}

void TembroLink::giveUp(int replyType) {
    // Frames of the client's own standing type are standing frames
    // whatever their origin: none is looked for as a late reply.
    if (isFrameType(replyType) && replyType != entry->standingType) {
        // The hold runs from the giving up, not from the send.
        lateReplies.remember(replyType,
                             Clock::now() + std::chrono::milliseconds(TEMBROLINK_LATE_HOLD_MS));
    }
}

bool TembroLink::readOne(Datagram& datagram) {
    const long n = socket.receive(datagram.bytes.data(), datagram.bytes.size());
    if (n < 0) {
        return false;
    }
    const size_t whole = static_cast<size_t>(n);
    // The received length may exceed the buffer. The stored length is capped to what was copied,
    // while kindOf judges the whole length.
    datagram.length = std::min(whole, datagram.bytes.size());
    datagram.kind = kindOf(datagram, whole);
    if (datagram.kind == TEMBROLINK_LATE_REPLY) {
        ++lateSeen;
        // The holder needs no flag for what it reads itself, since it checks the hold again after
        // each read.
        if (heldFor == tembro::frame::readType(datagram.bytes.data()) &&
            turnHolder != std::this_thread::get_id()) {
            turnNews.raise();
        }
    }
    return true;
}

tembrolink_kind TembroLink::kindOf(const Datagram& datagram, size_t wholeLength) {
    // Only the first match answers: once replyCame is set, another frame of the awaited type is
    // sorted as if nothing were awaited.
    const bool answers = !replyCame && awaitedReply != kNoReply;
    if (speaksPayloads()) {
        if (wholeLength > tembro::frame::kMaxPayloadLength) {
            return TEMBROLINK_MALFORMED;
        }
        return answers && awaitedReply == kAnyDatagram ? TEMBROLINK_REPLY : TEMBROLINK_STANDING;
    }
    const uint8_t* bytes = datagram.bytes.data();
    // The minimum length is tested first, so that a short datagram neither has its header read nor
    // makes the subtraction wrap.
    if (wholeLength < tembro::frame::kHeaderLength || wholeLength > tembro::frame::kMaxLength ||
        tembro::frame::readPayloadLength(bytes) != wholeLength - tembro::frame::kHeaderLength) {
        return TEMBROLINK_MALFORMED;
    }
    const int type = tembro::frame::readType(bytes);
    // Comes before the standing type, so a request for the client's own standing type can still be
    // answered.
    if (answers && type == awaitedReply) {
        return TEMBROLINK_REPLY;
    }
    if (entry->standingType != 0 && type == entry->standingType) {
        return TEMBROLINK_STANDING;
    }
    // take forgets the type it finds, so sorting the same datagram twice would give different
    // kinds.
    return lateReplies.take(type) ? TEMBROLINK_LATE_REPLY : TEMBROLINK_OTHER;
}

void TembroLink::file(Datagram& datagram) {
    if (datagram.kind != TEMBROLINK_REPLY) {
        keptFrames.push(std::move(datagram));
        return;
    }
    replyFrame = datagram;
    replyCame = true;
    if (turnHolder != std::this_thread::get_id()) {
        turnNews.raise();
    }
}

// Asks enough before each read, so nothing is taken from the socket once it holds; a condition
// that stays false drains the socket.
template <class Enough>
void TembroLink::readUntil(Enough enough) {
    Datagram datagram;
    while (!enough() && readOne(datagram)) {
        file(datagram);
    }
}

bool TembroLink::takeNext(Datagram& datagram) {
    // Kept frames were read before anything still in the socket, so taking them first preserves
    // the order of arrival.
    if (keptFrames.pop(datagram)) {
        return true;
    }
    while (readOne(datagram)) {
        if (datagram.kind != TEMBROLINK_REPLY) {
            return true;
        }
        // The reply to another thread's request is filed for it, and the search goes on.
        file(datagram);
    }
    return false;
}

int TembroLink::notSent(int result) {
    if (result == -EAGAIN) {
        ++notSentCount;
    }
    return result;
}

void TembroLink::noteRestart() {
    restartPending = true;
    // The new daemon has none of the old one's replies to give.
    lateReplies.clear();
    // Its start is the next one read, no news then.
    lastStart = DaemonStart();
}

int TembroLink::takeFlags(int flags) {
    // The first successful result after a restart carries the flag, whichever thread's call it is;
    // failed calls leave it pending.
    if (restartPending) {
        restartPending = false;
        flags |= TEMBROLINK_FLAG_RESTARTED;
    }
    return flags;
}

bool TembroLink::isStandingType(int replyType) const {
    if (replyType == kAnyDatagram) {
        return true;
    }
    // Looks through the standing types of all clients, where kindOf compares only with this
    // handle's own.
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        if (client.standingType != 0 && client.standingType == replyType) {
            return true;
        }
    }
    return false;
}
