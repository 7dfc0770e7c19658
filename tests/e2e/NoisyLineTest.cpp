// The real daemon on a noisy line: the simulator drops, gains and flips
// bits at a bit error rate while it streams standing frames to kvp without
// a pause, and says where it did. What the daemon made of the line is read
// from its own capture, which shows every frame it read and where it went:
// the frames forwarded to kvp, those that waited in kvp's queue and those
// dropped at its bound alike, so that how fast the test reads kvp's socket
// does not matter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaptureReader.h"
#include "ClientsFixture.h"
#include "FrameCodec.h"
#include "LinkCapture.h"
#include "LinkProtocol.h"
#include "TembroConfig.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace capture = tembro::capture;

constexpr double kBitErrorRate = 1e-5;
constexpr uint32_t kSeed = 2028;
constexpr auto kStreamTime = 10s;
constexpr double kLineBytesPerSecond = 921600 / 10.0;

// Standing frame `seq`: its number first, then levels (small values and
// zeros, as a quiet spectrum gives); 16 to 1280 payload bytes.
Bytes standingFrame(uint32_t seq) {
    Bytes payload(16 + (seq * 397) % 1265);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i < 4 ? seq >> (24 - 8 * i) : (seq + i) % 7 / 2);
    }
    return tembro::frame::encode(tembro::message::kKvpEvent, payload);
}

uint32_t seqOf(const Bytes& frame) {
    uint32_t seq = 0;
    for (size_t i = 0; i < 4 && 4 + i < frame.size(); ++i) {
        seq = seq << 8 | frame[4 + i];
    }
    return seq;
}

// The daemon's capture, read on a thread of its own: the frames from the
// co-processor it gave out for kvp (forwarded, queued, or dropped at the
// queue's bound), and the records the monitor said it lost.
class KvpCapture {
  public:
    ~KvpCapture() { stop(); }

    bool start() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = tembro::monitor::socketPath(kTembroMonitorDir);
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string command = std::string(tembro::monitor::kCapture) + "\n";
        char status[3] = {};
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(command.size()) ||
            recv(fd, status, sizeof status, MSG_WAITALL) != 3 ||
            std::memcmp(status, "ok\n", 3) != 0) {
            return false;
        }
        reader = std::thread(&KvpCapture::run, this);
        return true;
    }

    void stop() {
        stopping = true;
        if (reader.joinable()) {
            reader.join();
        }
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }

    // Waits until no record has come for `quiet`.
    void waitForQuiet(std::chrono::milliseconds quiet) {
        size_t seen = records;
        auto since = Clock::now();
        while (Clock::now() - since < quiet) {
            std::this_thread::sleep_for(20ms);
            if (records != seen) {
                seen = records;
                since = Clock::now();
            }
        }
    }

    std::vector<Bytes> kvpFrames;  // read once stopped
    uint64_t lost = 0;

  private:
    void run() {
        const uint8_t kvp = capture::clientNumber("kvp");
        CaptureReader stream;
        unsigned char chunk[65536];
        while (!stopping) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            const bool wellFormed =
                stream.read(chunk, static_cast<size_t>(n), [this, kvp](const capture::Record& r) {
                    if (r.isLostNote()) {
                        lost += r.lost();
                    } else if (r.direction == capture::Direction::FromCoprocessor &&
                               r.client == kvp &&
                               (r.outcome == capture::Outcome::Delivered ||
                                r.outcome == capture::Outcome::Queued ||
                                r.outcome == capture::Outcome::ClientQueueFull)) {
                        kvpFrames.emplace_back(r.bytes, r.bytes + r.length);
                    }
                    ++records;
                });
            if (!wellFormed) {
                ADD_FAILURE() << "the capture: " << stream.fault();
                break;
            }
        }
    }

    int fd = -1;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> records{0};
};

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
    KvpCapture daemonSaw;
    ASSERT_TRUE(daemonSaw.start()) << "the daemon's monitor refused its capture";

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
    daemonSaw.waitForQuiet(2s);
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
    for (const Bytes& frame : daemonSaw.kvpFrames) {
        const uint32_t seq = seqOf(frame);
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
            << " frames lost, " << changed << " changed frames given out, " << daemonSaw.lost
            << " capture records lost, " << out().count("TC-RESYNC") << " resyncs";
#ifdef TEMBRO_HAVE_DRIVER
    DriverCounters line;
    if (sim->driverCounters(&line)) {
        summary << ", " << line.overruns << " bytes lost to the stand-in's overruns";
    }
#endif
    std::cout << summary.str() << std::endl;
    // Records the monitor could not pass on cannot be checked: each may
    // have held a frame.
    EXPECT_LE(unexplained.size(), daemonSaw.lost)
        << summary.str() << "; the first frame lost without a fault near it: "
        << (unexplained.empty() ? 0 : unexplained.front());
}

}  // namespace
