#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/soak/DaemonLog.h"
#include "bench/communicator/soak/RequestLedger.h"
#include "bench/communicator/soak/SoakSettings.h"
#include "bench/communicator/soak/Stalls.h"
#include "bench/communicator/soak/StandingLedger.h"
#include "bench/communicator/soak/Windows.h"
#include "tools/tembrosim/TembroSim.h"

// Set from a signal handler: the run ends early, with its report.
inline std::atomic<bool> interrupted{false};

// Everything counted so far, each loss and timeout put down to its cause.
struct Totals {
    StandingLedger::Figures standing[kClientCount];
    RequestLedger::Figures requests[kClientCount];
    uint64_t standingSent = 0;
    uint64_t standingCarried = 0;
    uint64_t standingLost[kCauses] = {};
    uint64_t outOfOrder = 0;
    uint64_t requestsSent = 0;
    uint64_t requestsCarried = 0;
    uint64_t answered = 0;
    uint64_t timedOut[kCauses] = {};
    uint64_t strange = 0;  // requests seen twice, never sent, or untagged
    // Frames the daemon or the co-processor could not read, place or write;
    // and the daemon's reply timeouts: all, those after a co-processor stall,
    // and those outside the pauses and such stalls.
    uint64_t lineFaults = 0;
    uint64_t lineFaultsStalled = 0;
    uint64_t lineFaultsOutside = 0;
    uint64_t daemonTimeouts = 0;
    uint64_t daemonTimeoutsStalled = 0;
    uint64_t daemonTimeoutsOutside = 0;
    // Stalls after which no frame came through to the end of the run.
    uint64_t stallsNeverInStep = 0;
};

// The run: the load (Soak.cpp: the co-processor's standing frames, the
// clients' requests, the pauses) and what it counts, and what it prints
// (SoakReport.cpp).
class Soak {
  public:
    // A negative `stallAt` asks for no stall.
    Soak(double seconds, std::string scratch, double stallAt)
        : seconds_(seconds), scratch_(std::move(scratch)), stallAt_(stallAt) {}
    int run();

  private:
    Clock::time_point started() const { return Clock::time_point(Clock::duration(start_.load())); }
    double since() const { return Seconds(Clock::now() - started()).count(); }
    Clock::time_point at(double t) const {
        return started() + std::chrono::duration_cast<Clock::duration>(Seconds(t));
    }
    void onCoprocessorLine(const std::string& line);
    void writeStanding();
    void runClient(size_t index);
    void handleDatagram(size_t index, const uint8_t* data, size_t length, bool* pending,
                        uint32_t pendingSeq);
    void pauseAndResume();
    bool waitForPaused(int32_t value);
    Cause causeOfStanding(size_t target, double t) const;
    Cause causeOfRequest(size_t client, double t) const;
    Totals tally() const;
    void report(const char* when, bool underLoad);
    void printPerClient(const Totals& t) const;
    void printFigures(const Totals& t) const;
    void printStalls() const;
    bool printConclusions(const Totals& t) const;

    const double seconds_;
    const std::string scratch_;
    const double stallAt_;
    // When the load started; the simulator's thread reads it from before.
    std::atomic<Clock::rep> start_{0};
    pid_t daemonPid_ = -1;

    CoprocessorCounts coprocessorCounts_;
    std::vector<std::unique_ptr<DaemonClient>> clients_;
    StandingLedger standing_[kClientCount];
    RequestLedger requests_[kClientCount];
    std::unique_ptr<DaemonLog> log_;
    Windows pauses_;
    std::atomic<uint64_t> pauseUnconfirmed_{0};
    std::atomic<uint64_t> misrouted_{0};
    std::atomic<bool> realTimeClients_{true};
    // The simulator's reader (which writes the replies) and the standing
    // writer; the reader has run its start before the daemon first answers.
    std::atomic<bool> realTimeCoprocessor_{true};
    Stalls stalls_;

    // The co-processor stays quiet while the link is paused.
    std::atomic<bool> linkQuiet_{false};
    std::atomic<bool> stopRequests_{false};
    std::atomic<bool> finished_{false};
    // Held through each pause, so that the daemon's descriptors and threads
    // are counted only while its link is up.
    std::mutex linkUp_;

    Sample startSample_;  // when the load starts: the first row's CPU share counts from it
    std::vector<Sample> samples_;
    bool headerPrinted_ = false;

    // Last, so that it is gone before what its lines are counted into.
    TembroSim coprocessor_{[this](const std::string& line) { onCoprocessorLine(line); }};
};
