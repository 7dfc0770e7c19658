#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "protocol/LinkProtocol.h"
#include "tools/tembroreplay/SessionRecord.h"

// What a replay of a recorded session does, and when, worked out from the
// records before anything is played; it does no I/O and reads no clock.
//
// The co-processor's side: every record of bytes that came from the
// co-processor is written again, at its recorded time scaled by the speed,
// except a reply: a frame that the daemon paired with a request it wrote
// before (the reply type, and in the daemon's capture the requester's
// client) is written when that request reaches the line, after the recorded
// delay, so that pairing works whatever the daemon's latency now. The
// daemon records a frame cut short, and a frame nobody takes that the
// silence settled, the link's inter-byte time after its bytes came: those
// bytes are written that much earlier. A gap that the daemon's frame reader
// saw as a silence (at least that inter-byte time) stays longer than it at
// any speed, and a shorter gap stays shorter, so that the reader decides as
// it did.
//
// The line's absences: from the daemon's note that the line went to its
// note that it is back, the co-processor's side takes the line away at the
// recorded time for the recorded time (both scaled), and brings it back
// once the daemon has had the requests recorded meanwhile; what comes after
// is timed from the daemon's return. An absence that the window cuts plays
// as far as the window holds it: one that began before the window (or in
// records the monitor dropped) begins after the last frame from the
// co-processor before its return, or at the start; one that ends after the
// window lasts until the rest of the window is played.
//
// The clients' side: each request that the recording shows the daemon
// writing for a client is sent from that client's socket at its recorded
// time, once the co-processor's writes recorded before it are out and the
// line has gone and come back as often as before it. Where a
// client's frames were queued, or dropped at its queue's bound, its socket
// was full: the client was not reading. Replayed as recorded, it stops
// reading as many frames before the first of them as its socket holds, and
// reads again once the daemon has had the last.
class ReplayPlan {
  public:
    struct Settings {
        // Recorded time over replayed time; infinity: as fast as the line
        // takes the bytes.
        double speed = 1.0;
        // The part played, after the first record of the file, both ends
        // included.
        std::chrono::microseconds from{0};
        std::chrono::microseconds to = std::chrono::microseconds::max();
        // Clients read late where the recording shows them behind, or read
        // at once.
        bool readsAsRecorded = true;
        // How many datagrams a client's socket holds before the daemon must
        // queue for it (this machine's).
        size_t socketHolds = 11;
    };

    // Bytes the co-processor writes.
    struct LineWrite {
        // The record, an index into the session's records.
        size_t record = 0;
        // A reply: written `delay` after request `request` reaches the line.
        // Otherwise (request < 0) timed: `due` after the start.
        int request = -1;
        std::chrono::microseconds delay{0};
        std::chrono::microseconds due{0};
        // Of a timed write, the time after the timed write before it that
        // the plan means (for the timing error); negative for the first.
        std::chrono::microseconds intendedGap{-1};
        // How long after its bytes came the recording stamped it: the
        // silence that settled it, where one did.
        std::chrono::microseconds settled{0};
        // After the write before it, whichever: at least `minGap` (a silence
        // the daemon saw) and, unless negative, at most `maxGap` (none).
        std::chrono::microseconds minGap{0};
        std::chrono::microseconds maxGap{-1};
    };

    // A datagram a client sends.
    struct Request {
        size_t record = 0;
        // Its capture number: 1 + its index in clients::kAll.
        uint8_t client = 0;
        std::vector<uint8_t> datagram;
        std::chrono::microseconds due{0};
        // Sent once this many timed writes are out: those recorded before it.
        size_t afterWrites = 0;
        // And once the line has gone or come back this many times in the
        // replay (the k-th absence goes at 2k + 1 and is back at 2k + 2).
        size_t afterLineEvents = 0;
        // Written by the daemon in the recording; false for one it did not
        // write at all ("not sent: link down"), whose bytes no co-processor saw.
        bool reachedLine = true;
    };

    // The line taken away and brought back.
    struct Absence {
        static constexpr size_t kNone = std::numeric_limits<size_t>::max();
        // Its notes, indexes into the records; kNone where the window does
        // not hold them.
        size_t gone = kNone;
        size_t back = kNone;
        // When it went in the recording, after the first record.
        std::chrono::microseconds recordedAt{0};
        // Taken away `due` after the start, once `afterWrites` timed writes
        // are out and the daemon has recorded `requestsBeforeGoing` requests
        // of the window, those recorded before it went.
        std::chrono::microseconds due{0};
        size_t afterWrites = 0;
        size_t requestsBeforeGoing = 0;
        // Away this long at the least (kUntilTheEnd: until the rest of the
        // window is played), and until the daemon has recorded
        // `requestsBeforeReturn`, those recorded before its return.
        std::chrono::microseconds away{0};
        size_t requestsBeforeReturn = 0;
    };
    static constexpr std::chrono::microseconds kUntilTheEnd = std::chrono::microseconds::max();

    // A client that stops reading once it has read `afterReads` frames, and
    // reads again once the daemon has recorded `untilRecords` frames for it
    // (the last that found its socket full among them), or at the latest
    // at `until`. Counted, not timed: on a line with a rate, the frames come
    // later than they were written.
    struct ReadingPause {
        uint8_t client = 0;
        size_t afterReads = 0;
        size_t untilRecords = 0;
        std::chrono::microseconds until{0};
    };

    // How long after its last frame a client behind reads again, at the
    // latest, should the daemon not record them all.
    static constexpr std::chrono::microseconds kResumeAtTheLatest{2000000};

    // The longest silence the daemon's reader waits out before it settles
    // what it holds, and how far the replay keeps a gap on its side of it.
    static constexpr std::chrono::microseconds kInterByteTime = tembro::limits::kLinkReadTimeout;
    static constexpr std::chrono::microseconds kSilenceMargin{10000};
    // A frame nobody takes whose next record came later than this was
    // settled by the silence, not by the header after it.
    static constexpr std::chrono::microseconds kSettledLater{20000};

    static ReplayPlan make(const std::vector<SessionRecord>& records, RecordedAt recordedAt,
                           const Settings& settings);

    // In the order of the recording.
    const std::vector<LineWrite>& writes() const { return writes_; }
    const std::vector<Request>& requests() const { return requests_; }
    const std::vector<ReadingPause>& pauses() const { return pauses_; }
    const std::vector<Absence>& absences() const { return absences_; }
    // The records played, in the file's order: what the replay is compared with.
    const std::vector<size_t>& window() const { return window_; }
    // Capture numbers of the clients whose processes the replay plays.
    const std::vector<uint8_t>& clients() const { return clients_; }
    // Frames delivered to a client as a reply whose request lies before the
    // window: written unasked, at their recorded time.
    size_t repliesWithoutRequest() const { return repliesWithoutRequest_; }
    // What the daemon wrote that the co-processor did not read as a whole
    // frame (its capture's rejected headers, frames cut short): no client
    // asks for those.
    size_t writesNotAsked() const { return writesNotAsked_; }

  private:
    std::vector<LineWrite> writes_;
    std::vector<Request> requests_;
    std::vector<ReadingPause> pauses_;
    std::vector<Absence> absences_;
    std::vector<size_t> window_;
    std::vector<uint8_t> clients_;
    size_t repliesWithoutRequest_ = 0;
    size_t writesNotAsked_ = 0;
};
