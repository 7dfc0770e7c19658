#pragma once

#include <array>
#include <chrono>

// The reply types of a handle's requests that gave up after they were sent,
// whose replies may still come: a frame of such a type is a late reply, once,
// and until it has come, or its hold has run out, a new request of the type
// must wait (see tembrolink.h). Takes the time from its caller.
class LateReplies {
  public:
    using Clock = std::chrono::steady_clock;
    // Types remembered at once; the oldest is forgotten beyond.
    static constexpr size_t kRemembered = 16;

    // A request awaiting `type` gave up; new ones of the type are held until
    // `holdEnd`.
    void remember(int type, Clock::time_point holdEnd);
    // A frame of `type` came: true when it is a late reply, which ends the
    // type's hold and is not looked for again.
    bool take(int type);
    // Whether a request of `type` must wait at `now`, and until when.
    bool holds(int type, Clock::time_point now) const;
    Clock::time_point holdEnd(int type) const;
    // The daemon restarted: no reply comes for what was out.
    void clear();

  private:
    struct Entry {
        int type = -1;
        Clock::time_point holdEnd;
    };
    const Entry* find(int type) const;

    std::array<Entry, kRemembered> entries{};
    size_t next = 0;
};
