#include "tembrolink/TembroLink.h"

#include <cerrno>

#include "protocol/FrameCodec.h"
#include "tembrolink/Trust.h"

namespace {

// How long a waiting thread sleeps at most before it looks at its deadline
// again, whatever clock the condition variable's timed wait follows.
constexpr std::chrono::milliseconds kWaitSlice{50};

std::chrono::steady_clock::time_point deadlineAfter(int timeoutMs) {
    const auto now = std::chrono::steady_clock::now();
    return timeoutMs < 0 ? std::chrono::steady_clock::time_point::max()
                         : now + std::chrono::milliseconds(timeoutMs);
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
    std::unique_ptr<TembroLink> made(new TembroLink(*entry, dir));
    made->lateReplies.fill(kNoReply);
    const int opened = made->socket.open(dir, entry->ownSocketPath(dir));
    if (opened != 0) {
        return opened;
    }
    link = std::move(made);
    return 0;
}

int TembroLink::request(const uint8_t* data, size_t length, int replyType, int timeoutMs,
                        Datagram& reply) {
    const Clock::time_point deadline = deadlineAfter(timeoutMs);
    const std::string daemonPath = entry->daemonSocketPath(dir);
    const int trusted = Trust::checkDaemonSocket(daemonPath);
    if (trusted != 0) {
        return trusted;
    }
    std::unique_lock<std::mutex> held(lock);
    // One request at a time: the daemon pairs a reply with its request by
    // type only.
    while (requestInFlight) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return -ETIMEDOUT;
        }
        changed.wait_for(held, std::min<Clock::duration>(deadline - now, kWaitSlice));
    }
    requestInFlight = true;
    // Set before sending: the reply may come before the wait begins.
    awaitedReply = replyType;
    replyCame = false;
    held.unlock();
    const int sent = socket.sendTo(daemonPath, data, length);
    held.lock();
    int result = sent;
    if (sent == 0) {
        result = await(
            held, [this] { return replyCame; }, deadline);
    }
    if (replyCame) {
        reply = std::move(replyFrame);
        result = 0;
    } else if (sent == 0 && replyType != kNoReply) {
        lateReplies[nextLate] = replyType;
        nextLate = (nextLate + 1) % kLateRemembered;
    }
    awaitedReply = kNoReply;
    replyCame = false;
    requestInFlight = false;
    changed.notify_all();
    return result;
}

int TembroLink::receive(int timeoutMs, Datagram& datagram) {
    std::unique_lock<std::mutex> held(lock);
    const int result = await(
        held, [this] { return !keptFrames.empty(); }, deadlineAfter(timeoutMs));
    if (keptFrames.empty()) {
        return result == -ETIMEDOUT ? -EAGAIN : result;
    }
    datagram = std::move(keptFrames.front());
    keptFrames.pop_front();
    return 0;
}

size_t TembroLink::kept() const {
    std::lock_guard<std::mutex> held(lock);
    return keptFrames.size();
}

int TembroLink::await(std::unique_lock<std::mutex>& held, const std::function<bool()>& done,
                      Clock::time_point deadline) {
    for (;;) {
        if (done()) {
            return 0;
        }
        const Clock::time_point now = Clock::now();
        if (reading) {
            if (now >= deadline) {
                return -ETIMEDOUT;
            }
            changed.wait_for(held, std::min<Clock::duration>(deadline - now, kWaitSlice));
            continue;
        }
        // Reads once even with no time left, so a zero timeout takes what
        // is already there.
        int pollMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = now < deadline ? deadline - now : Clock::duration::zero();
            pollMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        reading = true;
        held.unlock();
        const long n = socket.receive(readBuffer.data(), readBuffer.size(), pollMs);
        held.lock();
        reading = false;
        if (n >= 0) {
            sort(readBuffer.data(), std::min(static_cast<size_t>(n), readBuffer.size()));
        }
        changed.notify_all();
        if (n == -EAGAIN) {
            if (done()) {
                return 0;
            }
            if (Clock::now() >= deadline) {
                return -ETIMEDOUT;
            }
        } else if (n < 0) {
            return static_cast<int>(n);
        }
    }
}

void TembroLink::sort(const uint8_t* bytes, size_t length) {
    Datagram datagram;
    datagram.kind = kindOf(bytes, length);
    datagram.bytes.assign(bytes, bytes + length);
    if (datagram.kind == TEMBROLINK_REPLY) {
        replyFrame = std::move(datagram);
        replyCame = true;
        return;
    }
    if (keptFrames.size() == kMaxKept) {
        keptFrames.pop_front();
    }
    keptFrames.push_back(std::move(datagram));
}

tembrolink_kind TembroLink::kindOf(const uint8_t* bytes, size_t length) {
    const bool answers = !replyCame && awaitedReply != kNoReply;
    if (speaksPayloads()) {
        return answers && awaitedReply == kAnyDatagram ? TEMBROLINK_REPLY : TEMBROLINK_STANDING;
    }
    if (length < tembro::frame::kHeaderLength || length > tembro::frame::kMaxLength ||
        tembro::frame::readPayloadLength(bytes) != length - tembro::frame::kHeaderLength) {
        return TEMBROLINK_MALFORMED;
    }
    const int type = tembro::frame::readType(bytes);
    if (answers && type == awaitedReply) {
        return TEMBROLINK_REPLY;
    }
    if (entry->standingType != 0 && type == entry->standingType) {
        return TEMBROLINK_STANDING;
    }
    for (int& late : lateReplies) {
        if (late == type) {
            late = kNoReply;
            return TEMBROLINK_LATE_REPLY;
        }
    }
    return TEMBROLINK_OTHER;
}
