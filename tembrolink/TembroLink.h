#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <tembrolink.h>
#include "protocol/ClientTable.h"
#include "tembrolink/BoundSocket.h"
#include "tembrolink/DaemonSocket.h"
#include "tembrolink/DaemonStart.h"
#include "tembrolink/Datagram.h"
#include "tembrolink/Deadline.h"
#include "tembrolink/EventFlag.h"
#include "tembrolink/FileDescriptor.h"
#include "tembrolink/KeptFrames.h"
#include "tembrolink/LateReplies.h"
#include "tembrolink/TurnQueue.h"

// One client process's end of its socket pair: requests and their replies,
// and the frames the daemon sends unasked, kept in order until they are
// received. The pairing rules are the header's (tembrolink.h).
//
// Every thread that waits, waits in poll: for the client's socket and for
// flags that mirror what it waits for (its turn, each waiter on a flag of
// its own; news for the request out; frames kept), beside the handle's wake
// descriptor, so a signal or a wake ends any wait. Whoever finds a datagram reads it under the
// handle's lock, which keeps them in order, and sorts it: the reply goes to the request out (whose
// thread the flag wakes), everything else to the reader when it is a receive and nothing is kept
// before it, or into the kept frames.
class TembroLink {
  public:
    // Awaits any datagram, for the border router, whose replies the daemon
    // does not forward: the next payload answers.
    static constexpr int kAnyDatagram = 0x10000;
    // No type, or nothing awaited.
    static constexpr int kNoReply = -1;
    // The monitor's reading of how long the daemon has been up.
    static constexpr const char* kUpTimeCounter = "link.up_ms";

    // Opens the client `name` in `dir`: 0 and `link` set, or the negative
    // errno (-EINVAL for a name the daemon does not serve).
    static int open(const std::string& name, const std::string& dir,
                    std::unique_ptr<TembroLink>& link);

    const tembro::LocalClient& client() const { return *entry; }
    bool speaksPayloads() const { return entry->speaks == tembro::LocalClient::Speaks::Payloads; }

    // Sends `length` bytes as they are, in the handle's turn and once any
    // hold of `replyType` is over, and waits up to `timeoutMs` for a
    // datagram of `replyType` (a frame type, or kAnyDatagram), keeping what
    // comes first. A status (TEMBROLINK_FLAG_* bits) with `reply` filled,
    // or -ETIMEDOUT, -EAGAIN (not sent), -EINVAL (a bad timeout), or the
    // negative errno of sending or waiting.
    int request(const uint8_t* data, size_t length, int replyType, int timeoutMs, Datagram& reply);
    // Sends `length` bytes and awaits nothing: at once, unless a request
    // awaits `replyType` or it is held (kNoReply: never), then in turn. A
    // status, or the errors of request but -ETIMEDOUT.
    int send(const uint8_t* data, size_t length, int replyType, int timeoutMs);

    // The next kept or arriving datagram within `timeoutMs`: a status,
    // -EAGAIN, -EINVAL, -EINTR or -ECANCELED.
    int receive(int timeoutMs, Datagram& datagram);

    // Ends every wait, now and later, with -ECANCELED. Takes no lock: safe
    // in a signal handler.
    void wake();

    struct Presence {
        // 1, 0 or a negative errno, as tembrolink_presence.
        int result;
        // -1: unknown (or not asked).
        int64_t started_ms;
    };
    // Whether the daemon's socket for the client is live; with `askStart`,
    // also its start from the monitor socket in `monitorDir`.
    Presence presence(const std::string& monitorDir, int timeoutMs, bool askStart);

    size_t kept() const;
    uint64_t count(tembrolink_count which) const;
    // Readable while a datagram waits or a frame is kept, and once woken.
    int descriptor() const { return ready.get(); }

  private:
    using Clock = std::chrono::steady_clock;

    TembroLink(const tembro::LocalClient& entry, std::string dir)
        : entry(&entry), dir(std::move(dir)), daemon(entry.daemonSocketPath(this->dir)) {}
    // Makes the flags and the descriptor; 0 or the negative errno.
    int openDescriptors();

    // The rest of these run with `lock` held; a wait lets it go meanwhile.
    // Polls `fds` (POLLIN) and the wake descriptor until `deadline`: 0,
    // -ETIMEDOUT, -EINTR, -ECANCELED once woken, or the negative errno.
    int waitFor(std::unique_lock<std::mutex>& held, std::initializer_list<int> fds,
                const Deadline& deadline);
    // The turn: one request out at a time. 0, -EAGAIN (not in time),
    // -EINTR, -ECANCELED.
    int takeTurn(std::unique_lock<std::mutex>& held, const Deadline& deadline);
    void holdTurn();
    void releaseTurn();
    // Waits, in turn, until no late reply of `replyType` may come any more
    // (see LateReplies): 0, -EAGAIN (not by `deadline`), -EINTR,
    // -ECANCELED.
    int waitOutHold(std::unique_lock<std::mutex>& held, int replyType, const Deadline& deadline);
    // The turn, once any hold of `replyType` is over (waitOutHold): 0, or
    // what kept it, -EAGAIN counted as not sent.
    int takeTurnFor(std::unique_lock<std::mutex>& held, int replyType, const Deadline& deadline);
    // Waits for the reply of the request out: 0, -ETIMEDOUT, -EINTR,
    // -ECANCELED.
    int awaitReply(std::unique_lock<std::mutex>& held, const Deadline& deadline);
    // After a request gave up on `replyType`, whose reply may come later.
    void giveUp(int replyType);

    // Reads one datagram waiting into `datagram` and sorts it: false when
    // none waits.
    bool readOne(Datagram& datagram);
    tembrolink_kind kindOf(const Datagram& datagram, size_t wholeLength);
    // Files what readOne sorted: the reply to the request out, the rest kept.
    void file(Datagram& datagram);
    // Reads and files what waits, until `enough()` holds or nothing waits.
    template <class Enough>
    void readUntil(Enough enough);
    // The next kept or waiting datagram that no request waits for; false
    // when there is none.
    bool takeNext(Datagram& datagram);

    // -EAGAIN counted as not sent; `result` passed on.
    int notSent(int result);
    void noteRestart();
    // The flags of a result, the restart's given once.
    int takeFlags(int flags = 0);
    bool isStandingType(int replyType) const;

    const tembro::LocalClient* entry;
    const std::string dir;
    BoundSocket socket;
    DaemonSocket daemon;
    mutable std::mutex lock;

    // The turn (taken also while it is on its way to the first in line),
    // and who waits for it.
    bool turnTaken = false;
    std::thread::id turnHolder;
    TurnQueue turnQueue;
    // The request out: what it awaits, or the type whose hold it waits out;
    // news for it from another thread's read raises `turnNews`.
    int awaitedReply = kNoReply;
    int heldFor = kNoReply;
    bool replyCame = false;
    Datagram replyFrame;
    EventFlag turnNews;

    KeptFrames keptFrames;
    LateReplies lateReplies;
    uint64_t lateSeen = 0;
    uint64_t notSentCount = 0;
    bool restartPending = false;
    DaemonStart lastStart;

    std::atomic<bool> woken{false};
    FileDescriptor wakeFd;
    // An epoll set of the socket, the kept frames' flag and the wake
    // descriptor: the descriptor a caller polls.
    FileDescriptor ready;
};
