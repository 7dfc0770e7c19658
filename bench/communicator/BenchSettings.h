#pragma once

// What the daemon benchmark's modes share: the line, the two devices and
// their targets, the cases, and the records of what was measured.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "base/TembroConfig.h"
#include "bench/communicator/BenchSupport.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "tools/tembrosim/TembroSim.h"

using bench::asRealTimeReader;
using bench::binaryDir;
using bench::countLines;
using bench::daemonCommand;
using bench::firstLineOf;
using bench::frame;
using bench::joined;
using bench::number;
using bench::startClients;
using bench::startDaemonWithClients;
using bench::waitUntilUp;

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

const double kNone = std::numeric_limits<double>::quiet_NaN();

using tembro::LocalClient;
inline const auto& kClients = tembro::clients::kAll;
constexpr size_t kRequester = 0;       // c1
constexpr size_t kStandingReader = 1;  // kvp, the client with a standing type
constexpr uint16_t kStandingType = tembro::clients::kKvp.standingType;

// The line and its limit.
constexpr double kLineBitsPerSecond = 921600;
constexpr double kBitTimesPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr size_t kHeaderLength = tembro::frame::kHeaderLength;

inline double lineSeconds(size_t frameBytes) {
    return kBitTimesPerByte * static_cast<double>(frameBytes) / kLineBitsPerSecond;
}

// The device the link runs on, and the targets set for it. On the driver's
// file the daemon cannot sleep until a byte comes, so it may look more often
// and later than on a terminal.
struct Device {
    const char* name;
    const char* tag;  // in file names and short labels
    bool driver;
    double targetMedianMs;
    double targetP99Ms;
    // The round-trip targets hold for what the daemon adds to the direct
    // echo, not for the whole round trip: on the driver the line itself
    // takes its time, which the direct echo pays as well.
    bool targetsOnAdded;
    double targetWakeupsPerSecond;
    double targetCpuPercent;
};
const Device kPty{"the pseudo-terminal", "pty", false, 0.3, 2.0, false, 25, 0.1};
const Device kDriver{
    "the driver stand-in without poll (EAGAIN when empty, 921600 bit/s, "
    "4096-byte receive buffer)",
    "driver",
    true,
    1.5,
    5.0,
    true,
    500,
    1.0};
const Device* const kDevices[] = {&kPty, &kDriver};

constexpr double kTargetLineRatio = 1.0;
constexpr double kTargetCallsPerFrame = 2.0;

// Standing frames: every size once back to back, once paced at the line rate.
constexpr size_t kStandingPayloads[] = {0, 16, 124, 508, 1280};
// Frames per run: what the line carries in this time, but no fewer than
// kMinStandingFrames.
constexpr double kStandingLineSeconds = 1.0;
constexpr size_t kMinStandingFrames = 100;
// A run ends when nothing has come for this long after the last frame was
// written.
constexpr auto kQuiet = std::chrono::milliseconds(500);
// The paced writer wakes at most this often and writes every frame then due.
constexpr auto kPacingTick = std::chrono::milliseconds(1);

struct StandingCase {
    size_t payload;
    bool paced;
    // 0: what the line carries in kStandingLineSeconds.
    size_t frames = 0;
};

// The stand-in carries bytes at the line rate whatever the writer does, so
// back to back would only measure the line again: paced only there.
inline std::vector<StandingCase> standingCases(const Device& device) {
    std::vector<StandingCase> cases;
    for (bool paced : {false, true}) {
        if (!paced && device.driver)
            continue;
        for (size_t payload : kStandingPayloads)
            cases.push_back({payload, paced});
    }
    return cases;
}

inline size_t framesFor(size_t payload) {
    const long onTheLine = std::lround(kStandingLineSeconds / lineSeconds(kHeaderLength + payload));
    return std::max(kMinStandingFrames, static_cast<size_t>(onTheLine));
}

// Request round trips: closed loop (the next request right after the reply)
// and at random times (exponential gaps, so that requests fall anywhere in
// the daemon's own cycles).
struct RequestCase {
    const char* label;
    size_t payload;
    bool atRandomTimes;
    int samples;
};
constexpr RequestCase kRequestCases[] = {
    {"4 B, closed loop", 0, false, 1000},
    {"1284 B, closed loop", 1280, false, 300},
    {"4 B, random times", 0, true, 500},
    {"1284 B, random times", 1280, true, 300},
};
constexpr size_t kRequestCaseCount = std::size(kRequestCases);
constexpr double kMeanGapMs = 3.0;
constexpr uint16_t kRequestType = 0x0101;
constexpr int kAnswerTimeoutMs = 1000;
constexpr auto kRateWindow = std::chrono::seconds(3);

constexpr auto kIdleSettle = std::chrono::seconds(1);
constexpr auto kIdleWindow = std::chrono::seconds(10);

// The burst whose system calls are counted.
constexpr size_t kBurstFrames = 2000;
constexpr size_t kBurstPayload = 16;
constexpr auto kBurstQuiet = std::chrono::seconds(2);
constexpr size_t kTopCalls = 6;

// The stand-in's counters that the figures use; unknown on a terminal.
struct LineCounters {
    bool known = false;
    uint64_t overruns = 0;
    uint64_t emptyReads = 0;
};

inline LineCounters lineCounters(const TembroSim& coprocessor) {
    LineCounters counters;
    DriverCounters driver;
    if (coprocessor.driverCounters(&driver)) {
        counters.known = true;
        counters.overruns = driver.overruns;
        counters.emptyReads = driver.emptyReads;
    }
    return counters;
}

inline bool openLink(TembroSim& coprocessor, const Device& device, std::string* error) {
    if (!device.driver)
        return coprocessor.open(kTembroDevicePath, error);
    return coprocessor.openDriver(kTembroDevicePath, DriverOptions{}, error);
}

// The daemon's lines that tell why a frame from the line went nowhere.
struct DaemonLines {
    size_t badHeader = 0;
    size_t shortPayload = 0;
    size_t unknownType = 0;

    size_t total() const { return badHeader + shortPayload + unknownType; }
    DaemonLines since(const DaemonLines& before) const {
        return {badHeader - before.badHeader, shortPayload - before.shortPayload,
                unknownType - before.unknownType};
    }
};

struct Latency {
    double medianMs = kNone;
    double p99Ms = kNone;
    int unanswered = 0;
};

struct StandingRun {
    size_t frames = 0;      // to be written
    size_t frameBytes = 0;  // each, header and payload
    size_t unwritten = 0;   // the line's buffer stayed full: the simulator gave up
    size_t delivered = 0;   // reached the reader whole, of the right type and length
    // Frames (numbered from 0 in their first four payload bytes, where they
    // have four) whose number is at or below one that came before them.
    size_t outOfOrder = 0;
    double queueDropped = kNone;  // the daemon's kvp.dropped_queue_full over the run
    double perSecond = kNone;     // from the start of writing to the last delivery
    double behindMs = kNone;      // the last delivery after the last frame was written
    double readerWaitMs = kNone;  // the reader, ready to run, waited this long for a CPU
    double overrunBytes = kNone;  // lost at the stand-in's full receive buffer
    DaemonLines lines;            // the daemon's, during the run

    size_t lost() const { return frames > delivered ? frames - delivered : 0; }
    // Lost at the stand-in's full receive buffer: a byte lost costs the frame
    // it falls in, so at least the whole frames the overrun bytes make.
    size_t lostAtDriver() const {
        if (std::isnan(overrunBytes) || frameBytes == 0)
            return 0;
        return std::min(lost(), static_cast<size_t>(overrunBytes) / frameBytes);
    }
    // Dropped at kvp's queue, as the daemon counts them.
    size_t lostAtQueue() const {
        if (std::isnan(queueDropped))
            return 0;
        return std::min(lost() - lostAtDriver(), static_cast<size_t>(queueDropped));
    }
    size_t lostElsewhere() const { return lost() - lostAtDriver() - lostAtQueue(); }
};

struct Figures {
    explicit Figures(const Device& device) : standing(standingCases(device).size()) {}

    std::vector<Latency> latency = std::vector<Latency>(kRequestCaseCount);
    double oneClientPerSecond = kNone;
    double fiveClientsPerSecond = kNone;
    std::vector<StandingRun> standing;
    // Whether the reader of standing frames ran at real-time priority.
    bool realTimeReader = false;
};

struct IdleCost {
    double wakeupsPerSecond = kNone;
    double cpuPercent = kNone;
    double emptyReadsPerSecond = kNone;  // the stand-in's, whoever read
    size_t threads = 0;
};
