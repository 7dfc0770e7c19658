#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tembrolink.h>
#include "protocol/ClientTable.h"
#include "tembrolink/BoundSocket.h"

// One client process's end of its socket pair: requests and their replies,
// and the frames the daemon sends unasked, kept in order until they are
// received.
//
// Any thread may wait for something (a reply, a kept frame). Whichever finds
// nobody reading the socket reads it, sorts what came (the reply a request
// waits for goes to that request, everything else is kept) and wakes the
// others; the rest wait to be woken. So no datagram is read by a thread that
// does not know what it is, and a reply reaches its request whoever read it.
class TembroLink {
  public:
    struct Datagram {
        tembrolink_kind kind = TEMBROLINK_OTHER;
        std::vector<uint8_t> bytes;
    };

    // Waits for any datagram, for the border router, whose replies the
    // daemon does not forward: the next payload answers.
    static constexpr int kAnyDatagram = 0x10000;
    // No reply is awaited (a request too short to have a type).
    static constexpr int kNoReply = -1;
    // Frames kept at most; the oldest go beyond.
    static constexpr size_t kMaxKept = 1024;
    // Reply types of the requests that gave up, remembered to tell a late
    // reply from other frames.
    static constexpr size_t kLateRemembered = 16;

    // Opens the client `name` in `dir`: 0 and `link` set, or the negative
    // errno (-EINVAL for a name the daemon does not serve).
    static int open(const std::string& name, const std::string& dir,
                    std::unique_ptr<TembroLink>& link);

    const tembro::LocalClient& client() const { return *entry; }
    bool speaksPayloads() const { return entry->speaks == tembro::LocalClient::Speaks::Payloads; }

    // Sends `length` bytes as they are and waits up to `timeoutMs` (-1: no
    // limit) for a datagram of `replyType` (or kAnyDatagram, kNoReply),
    // keeping what comes first. 0 with `reply` filled, -ETIMEDOUT, or the
    // negative errno of sending or waiting.
    int request(const uint8_t* data, size_t length, int replyType, int timeoutMs, Datagram& reply);

    // The next kept or arriving datagram within `timeoutMs` (0: none
    // waited for, -1: no limit): 0, -EAGAIN or the negative errno.
    int receive(int timeoutMs, Datagram& datagram);

    size_t kept() const;
    int descriptor() const { return socket.descriptor(); }

  private:
    using Clock = std::chrono::steady_clock;

    TembroLink(const tembro::LocalClient& entry, std::string dir)
        : entry(&entry), dir(std::move(dir)) {}

    // Until `done()` holds (0) or `deadline` passes (-ETIMEDOUT), reading
    // and sorting datagrams while nobody else does; a failed read's
    // negative errno ends it too. `lock` is held on entry and on return.
    int await(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
              Clock::time_point deadline);
    void sort(const uint8_t* bytes, size_t length);
    tembrolink_kind kindOf(const uint8_t* bytes, size_t length);

    const tembro::LocalClient* entry;
    const std::string dir;
    BoundSocket socket;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool reading = false;
    // A request is between sending and its end (one at a time).
    bool requestInFlight = false;
    std::deque<Datagram> keptFrames;
    int awaitedReply = kNoReply;
    bool replyCame = false;
    Datagram replyFrame;
    std::array<int, kLateRemembered> lateReplies;
    size_t nextLate = 0;
    // Large enough for any datagram, so nothing is cut unseen.
    std::vector<uint8_t> readBuffer = std::vector<uint8_t>(65536);
};
