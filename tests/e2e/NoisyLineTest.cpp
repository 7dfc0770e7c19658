// The real daemon on a noisy line: the simulator drops, gains and flips
// bits at a bit error rate while it streams standing frames to kvp without
// a pause, and says where it did. What the daemon made of the line is read
// from its own capture, which shows every frame it read and where it went:
// the frames forwarded to kvp, those that waited in kvp's queue and those
// dropped at its bound alike, so that how fast the test reads kvp's socket
// does not matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/TembroConfig.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/Frames.h"
#include "tests/support/GivenOutFrames.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr double kBitErrorRate = 1e-5;
constexpr uint32_t kSeed = 2028;
constexpr auto kStreamTime = 10s;
constexpr double kLineBytesPerSecond = 921600 / 10.0;

// Standing frame `seq`: 16 to 1280 payload bytes.
Bytes standingFrame(uint32_t seq) {
    return tembro::test::standingFrame(tembro::message::kKvpEvent, seq, 16 + (seq * 397) % 1265);
}

class NoisyLine : public tembro::test::ClientsFixture {
  protected:
    // On the driver stand-in, a buffer that holds seconds of the line: bytes
    // lost to an overrun, while the test's load keeps the daemon from
    // reading, would be faults the simulator did not put there.
    NoisyLine() { driverReceiveBuffer = 1 << 20; }
};

// A frame hit by a fault may be lost or arrive changed, and so may the one
// after it; so may the frames under a frame the daemon gave out that starts
// as one of the stream's but is longer (where a fault turned a length into
// another allowed one, the line may not be told from a clean one). Every
// other frame arrives whole, once.
TEST_F(NoisyLine, EveryFrameLostOrChangedIsWithinTheBoundOfAFaultTheSimulatorCounted) {
    startDaemon({"kvp"});
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    GivenOutFrames daemonSaw;
    std::string error;
    ASSERT_TRUE(daemonSaw.start(tembro::monitor::socketPath(kTembroMonitorDir), "kvp", &error))
        << error;

    // Gapless at the line rate: every frame due is written each
    // millisecond, from a place in the simulator's bytes known here.
    const uint64_t first = sim->noise().counts().sent;
    sim->noise().setBitErrorRate(
        kBitErrorRate, kSeed,
        {LineNoise::Kind::Flip, LineNoise::Kind::Drop, LineNoise::Kind::Insert});
    std::vector<Bytes> sent;
    std::vector<uint64_t> starts;
    uint64_t offset = first;
    const auto start = Clock::now();
    for (auto now = start; now - start < kStreamTime; now = Clock::now()) {
        const double due = std::chrono::duration<double>(now - start).count() * kLineBytesPerSecond;
        Bytes chunk;
        while (static_cast<double>(offset - first) < due) {
            sent.push_back(standingFrame(static_cast<uint32_t>(sent.size())));
            starts.push_back(offset);
            offset += sent.back().size();
            chunk.insert(chunk.end(), sent.back().begin(), sent.back().end());
        }
        if (!chunk.empty()) {
            ASSERT_TRUE(sim->sendRaw(chunk));
        }
        std::this_thread::sleep_for(1ms);
    }
    sim->noise().stop();
    const std::vector<Bytes> kvpFrames = daemonSaw.take(2s);
    daemonSaw.stop();

    // Which frame each fault fell in (an inserted byte, in the frame of the
    // byte it came before).
    std::vector<LineNoise::Fault> faults;
    for (const LineNoise::Fault& fault : sim->noiseFaults()) {
        if (fault.offset >= first && fault.offset < offset) {
            faults.push_back(fault);
        }
    }
    ASSERT_FALSE(faults.empty()) << "the simulator put no fault in " << offset - first << " bytes";
    std::vector<bool> allowed(sent.size(), false);
    for (const LineNoise::Fault& fault : faults) {
        const size_t hit = static_cast<size_t>(
            std::upper_bound(starts.begin(), starts.end(), fault.offset) - starts.begin() - 1);
        allowed[hit] = true;
        if (hit + 1 < sent.size()) {
            allowed[hit + 1] = true;
        }
    }
    std::vector<size_t> arrived(sent.size(), 0);
    size_t changed = 0;
    for (const Bytes& frame : kvpFrames) {
        const uint32_t seq = tembro::test::seqOf(frame);
        if (seq < sent.size() && frame == sent[seq]) {
            ++arrived[seq];
            continue;
        }
        ++changed;
        if (seq < sent.size() && frame.size() > sent[seq].size()) {
            for (size_t i = seq; i < sent.size() && starts[i] < starts[seq] + frame.size(); ++i) {
                allowed[i] = true;
            }
        }
    }
    size_t lost = 0;
    std::vector<size_t> unexplained;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_LE(arrived[i], 1u) << "frame " << i << " given out twice";
        lost += arrived[i] == 0;
        if (arrived[i] == 0 && !allowed[i]) {
            unexplained.push_back(i);
        }
    }
    std::ostringstream summary;
    summary << sent.size() << " frames sent, " << faults.size() << " faults, " << lost
            << " frames lost, " << changed << " changed frames given out, "
            << daemonSaw.recordsLost() << " capture records lost, " << out().count("TC-RESYNC")
            << " resyncs";
    DriverCounters line;
    if (sim->driverCounters(&line)) {
        summary << ", " << line.overruns << " bytes lost to the stand-in's overruns";
    }
    std::cout << summary.str() << std::endl;
    // Records the monitor could not pass on cannot be checked: each may
    // have held a frame.
    EXPECT_LE(unexplained.size(), daemonSaw.recordsLost())
        << summary.str() << "; the first frame lost without a fault near it: "
        << (unexplained.empty() ? 0 : unexplained.front());
}

}  // namespace
