#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tembroreplay/ClientPlayer.h"
#include "tools/tembroreplay/DaemonCapture.h"
#include "tools/tembroreplay/LinePlayer.h"
#include "tools/tembroreplay/ReplayCommandLine.h"
#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/SessionFile.h"
#include "tools/tembrosim/TembroSim.h"

// One replay of a recorded session against a running daemon: the line
// opened, then the daemon waited for (its monitor answers, its capture is
// subscribed to, the client processes the plan plays are bound, and a frame
// nobody takes shows that its reader reads the line), the session played
// on both ends, and the daemon's capture of it taken, from that frame to
// another one after the last reply. With --coprocessor-only, the line's
// side alone is played, at once.
class Replay {
  public:
    using Clock = std::chrono::steady_clock;

    struct Result {
        // Why the replay could not run; empty when it ran.
        std::string error;
        // The replay as the recording's end saw it: the daemon's capture,
        // or what the co-processor's side wrote and read.
        std::vector<SessionRecord> now;
        // False where the recording's end was not there to see it (the
        // daemon's, with the co-processor's side alone played).
        bool comparable = true;
        uint64_t lostNow = 0;
        std::chrono::microseconds played{0};
        // How long each absence of the line played was away.
        std::vector<std::chrono::microseconds> away;
        std::vector<std::string> notes;
    };

    Replay(const ReplayOptions& options, const SessionFile::Contents& session,
           const ReplayPlan& plan);
    ~Replay();

    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Opens the line: empty, or why it could not be.
    std::string open();
    Result play();

    // Ends a replay in progress as soon as it can (from a signal handler).
    static void interrupt() { interrupted = true; }

  private:
    // Waits for the daemon and its first sign of reading: empty, or why not.
    std::string awaitDaemon(Clock::time_point deadline);
    // A frame nobody takes, written until the daemon's capture shows it:
    // its index there, or -1 by `deadline`.
    long mark(size_t from, Clock::time_point deadline);
    // Sleeps until `until`, or until interrupted: whether it was not.
    static bool sleepUntil(Clock::time_point until);

    static std::atomic<bool> interrupted;

    const ReplayOptions& options;
    const SessionFile::Contents& session;
    const ReplayPlan& plan;
    TembroSim sim;
    LinePlayer line;
    std::optional<DaemonCapture> capture;
    std::optional<ClientPlayer>
        clients[sizeof tembro::clients::kAll / sizeof tembro::clients::kAll[0]];
    uint32_t marks = 0;
};
