#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/NamedThread.h"
#include "base/ThreadProgress.h"
#include "base/WakeupEvent.h"
#include "counts/CaptureCounters.h"
#include "counts/CaptureQueue.h"
#include "counts/ClientCounters.h"
#include "counts/LinkCounter.h"
#include "counts/LinkCounters.h"
#include "monitor/PeerAccess.h"

// The daemon's monitor socket (tembro::monitor): its counters for whoever
// asks, and the link's capture for at most a few subscribers, served from a
// thread of its own so that neither a slow peer nor a burst of records ever
// holds up the threads that move frames.
//
// Access: the socket is a unix stream socket created mode 0660 and handed
// to the admitted group, as the clients' sockets are, so only the daemon's
// user and that group can connect; each peer is also judged by its own
// credentials (PeerAccess), which holds even should the file's mode be
// widened. A socket at the path that somebody answers on is not taken
// over: the monitor does not start, and says so. A peer has
// tembro::monitor::kCommandWaitMs to send its command.
//
// Each subscriber has a bounded queue of its own: a record that does not fit
// is dropped for that subscriber alone and counted. The count reaches it as
// a LostRecords note before the next record it gets, or as soon as its queue
// has drained, so no loss goes untold: a subscriber that shuts down its side
// of the connection gets what is queued for it and then its last note
// before the monitor closes.
class LinkMonitor {
  public:
    // Bytes queued for one subscriber, beyond what its socket holds.
    static constexpr size_t kSubscriberQueue = 64 * 1024;
    // Waits in a row that ended with nothing to do: a loop that spins (a
    // descriptor ready for ever that nothing empties) stops marking its
    // progress from here on, so that the service watchdog sees it stuck. A
    // working loop has none but the rare interrupted wait.
    static constexpr int kEmptyTurnsToSpin = 100;

    // `link` and `capture` are the link's counters and capture; the daemon
    // has been up since `startedAt_us` (StopWatch::getMonotonicTime_us).
    LinkMonitor(std::string socketPath, const LinkCounters& link, CaptureQueue& capture,
                uint64_t startedAt_us, PeerAccess access);
    ~LinkMonitor();

    LinkMonitor(const LinkMonitor&) = delete;
    LinkMonitor& operator=(const LinkMonitor&) = delete;

    // A client whose counters are reported, under `name`. Before `start`.
    void addClient(const char* name, const ClientCounters& counters);
    // Binds the socket (making its directory, one level, mode 0750, when
    // missing) and starts the thread. On failure prints one line that says
    // why and returns false: the link runs on without a monitor.
    bool start();
    void stop();

    // The counters, one "NAME VALUE" line each.
    std::string countersText() const;
    // For the service watchdog: the monitor's thread turns, or sleeps until
    // a peer or a stop wakes it.
    const ThreadProgress& progress() const { return threadProgress; }

  private:
    struct Peer {
        // Ending: a subscriber that has shut its side; what is queued for
        // it and its last note go out, then the connection closes.
        enum class State { AwaitingCommand, Answering, Capturing, Ending };
        int fd = -1;
        State state = State::AwaitingCommand;
        // It has shut its side: nothing more to read.
        bool shut = false;
        std::string command;
        // 0: none.
        uint64_t deadline_ms = 0;
        std::vector<unsigned char> out;
        size_t outSent = 0;
        // Records dropped for it and not told yet.
        uint32_t lost = 0;
    };

    void run();
    // Why the socket's path cannot be served, or "" when it can be bound.
    std::string prepareSocketPath() const;
    void accept();
    // Reads what the peer sent; false when it is to be closed.
    bool readFrom(Peer& peer, uint64_t now_ms);
    void answer(Peer& peer);
    // Hands new records to every subscriber, as far as their queues allow.
    void distribute(const std::vector<unsigned char>& records, uint32_t droppedBefore);
    // Queues the note of the peer's losses, stamped `wallMicros`.
    static void tellLosses(Peer& peer, uint64_t wallMicros);
    // Writes what the peer's socket takes; false when it is to be closed.
    bool flush(Peer& peer);
    void close(Peer& peer);
    int subscribers() const;

    std::string socketPath;
    const LinkCounters& link;
    CaptureQueue& capture;
    const uint64_t startedAt_us;
    PeerAccess access;
    std::vector<std::pair<std::string, const ClientCounters*>> clients;
    int listenFd = -1;
    std::vector<Peer> peers;
    NamedThread thread;
    WakeupEvent stopSignal;
    ThreadProgress threadProgress;
    // Grows with every byte read or written, connection taken or closed:
    // how a turn of the loop shows that it did something.
    uint64_t activity = 0;
    CaptureCounters captureCounts;
};
