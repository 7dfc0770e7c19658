// bench_replay: how closely tembroreplay keeps a session's timing, and how
// fast it plays one at "max". A one-minute session of the daemon's end is
// made for it (kvp's standing frames at random gaps, c1's requests every
// 100 ms with their replies 0.3 ms later) and played against the daemon of
// this build on the pseudo-terminal, at speed 1, then at max; and at max on
// the driver stand-in, whose line runs at its rate. Printed, nothing
// asserted.
// Environment: TEMBRO_BENCH_SCRATCH, where the session, the flag store and
// the daemon's log go (default /tmp).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/TembroConfig.h"
#include "bench/communicator/BenchSupport.h"
#include "bench/communicator/DaemonProcess.h"
#include "protocol/CaptureCodec.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "tests/support/ChildProcess.h"

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;

// The loop in makeSession ends here, and main divides a literal 60 by the played seconds for its
// "faster than recorded" figures, so the two have to change together.
constexpr uint64_t kSessionMicros = 60000000;
constexpr uint64_t kRequestEveryMicros = 100000;
constexpr uint64_t kReplyAfterMicros = 300;
// The distribution takes a rate rather than a mean, so makeSession passes 1 / 5000, or 0.0002 per
// microsecond. The average that main prints is this parameter, not one measured from the clamped
// gaps.
constexpr double kMeanGapMicros = 5000;
constexpr uint32_t kLineRate = 921600;
// Targets of the replay's timing at speed 1.
constexpr double kMedianTargetMs = 0.2;
// Printed with no decimals, unlike the median's target: a fractional value here would show rounded
// in the table.
constexpr double kP99TargetMs = 2;

struct Session {
    size_t standing = 0;
    size_t requests = 0;
    // Bytes the co-processor sends, which the line carries at its rate.
    size_t fromCoprocessor = 0;
};

// Writes the global header on construction, then each record as a head followed by its bytes,
// whose count the head carries. An existing file is truncated, so a rerun replaces the last
// session. The stream closes with the writer as makeSession returns, before any replay opens the
// file.
class SessionWriter {
  public:
    explicit SessionWriter(const std::string& path) : out(path, std::ios::binary) {
        unsigned char header[tembro::capture::kGlobalHeaderLength];
        tembro::capture::writeGlobalHeader(header);
        write(header, sizeof header);
    }
    void record(uint64_t micros, Direction direction, uint8_t client, Outcome outcome,
                const std::vector<uint8_t>& bytes) {
        unsigned char head[tembro::capture::kRecordHeadLength];
        // Callers count microseconds from the start of the session. The constant base shifts all
        // records alike, so the gaps between them stay as given.
        tembro::capture::writeRecordHead(head, 1700000000000000 + micros, direction, client,
                                         outcome, static_cast<uint32_t>(bytes.size()));
        write(head, sizeof head);
        write(bytes.data(), bytes.size());
    }
    bool ok() const { return static_cast<bool>(out); }

  private:
    void write(const unsigned char* bytes, size_t length) {
        out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    }
    std::ofstream out;
};

// Merges two sources into one time-ordered capture: standing frames at random gaps and a request
// with its reply every 100 ms. `at` is the time of the next standing frame and nextRequest that of
// the next request; whichever is due first is written.
Session makeSession(const std::string& path) {
    Session session;
    SessionWriter writer(path);
    // The fixed seed gives the same gaps on each run with a given standard library, so figures of
    // different runs compare.
    std::mt19937 random(34);
    std::exponential_distribution<double> gap(1 / kMeanGapMicros);
    const uint8_t kvp = tembro::capture::clientNumber("kvp");
    const uint8_t c1 = tembro::capture::clientNumber("c1");
    uint64_t nextRequest = kRequestEveryMicros / 2;
    uint32_t number = 0;
    for (uint64_t at = 0; at < kSessionMicros;) {
        // A request that falls due before the next standing frame goes first, and `at` moves back
        // to its reply. With nextRequest at 50000 and a gap taking `at` from 49000 to 53000, the
        // request is written at 50000, the reply at 50300, and the next standing frame also at
        // 50300. Times never run backwards, since the last standing frame was written while
        // nextRequest was still ahead of it.
        if (nextRequest <= at) {
            const std::vector<uint8_t> request = tembro::frame::encode(0x0201, {0xCA, 0xFE});
            const std::vector<uint8_t> reply = tembro::frame::encode(0x8201, {0xCA, 0xFE});
            writer.record(nextRequest, Direction::ToCoprocessor, c1, Outcome::Sent, request);
            writer.record(nextRequest + kReplyAfterMicros, Direction::FromCoprocessor, c1,
                          Outcome::Delivered, reply);
            session.fromCoprocessor += reply.size();
            ++session.requests;
            at = nextRequest + kReplyAfterMicros;
            nextRequest += kRequestEveryMicros;
            continue;
        }
        std::vector<uint8_t> payload(16, 0x5A);
        for (size_t i = 0; i < 4; ++i) {
            // The running number goes in high byte first, so that successive frames differ: 258
            // gives 0, 0, 1, 2, and the other twelve bytes stay 0x5A.
            payload[i] = static_cast<uint8_t>(number >> (24 - 8 * i));
        }
        ++number;
        const std::vector<uint8_t> frame = tembro::frame::encode(0x9401, payload);
        writer.record(at, Direction::FromCoprocessor, kvp, Outcome::Delivered, frame);
        session.fromCoprocessor += frame.size();
        ++session.standing;
        // Kept below the reader's inter-byte time: every gap is a gap, none a silence.
        at +=
            std::max<uint64_t>(200, std::min<uint64_t>(50000, static_cast<uint64_t>(gap(random))));
    }
    // A failed stream stays failed, so one check after the loop also catches a failed open or an
    // earlier failed write.
    if (!writer.ok()) {
        std::printf("cannot write %s\n", path.c_str());
    }
    return session;
}

// The figures count only when `ran` is true; otherwise playedSeconds may be 0, and main divides by
// it.
struct Played {
    bool ran = false;
    double playedSeconds = 0;
    double medianMs = 0;
    double p99Ms = 0;
    size_t gaps = 0;
    size_t differing = 0;
};

// Plays the session once with a replay and a daemon of its own. The replay must report "ready "
// before the daemon is started, and the daemon is stopped only after the wait for the replay is
// over.
Played play(const std::string& session, const std::string& speed, const std::string& scratch,
            bool onDriver = false) {
    Played played;
    tembro::test::ChildProcess replay;
    std::vector<std::string> args = {"--json", "--speed", speed, session, kTembroDevicePath};
    if (onDriver) {
        args.insert(args.begin(), "--driver");
    }
    if (!replay.start(bench::binaryDir() + "/tembroreplay", args, {},
                      tembro::test::ChildProcess::Collect::OutputAndErrors)) {
        std::printf("tembroreplay did not start\n");
        return played;
    }
    if (!replay.output().waitFor("ready ", std::chrono::seconds(30))) {
        std::printf("tembroreplay did not open the link\n");
        return played;
    }
    DaemonProcess daemon;
    if (!daemon.start(bench::daemonCommand(bench::binaryDir() + "/tembrocommd"),
                      scratch + "/replay-flags", scratch + "/replay-daemon.log")) {
        std::printf("the daemon did not start\n");
        return played;
    }
    // At speed 1 the session alone takes 60 s, so the limit leaves ample room. Only whether there
    // is a status matters below; its value is not looked at.
    const std::optional<int> status = replay.waitForExit(std::chrono::seconds(600));
    daemon.stop();
    for (const std::string& line : replay.output().lines()) {
        // Parsing without exceptions yields a discarded value for ordinary text lines. The test
        // for a brace is still needed: a line such as "12" is valid JSON, but value() throws on
        // anything but an object.
        const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
        if (line.empty() || line[0] != '{' || report.is_discarded()) {
            continue;
        }
        played.ran = status.has_value();
        played.playedSeconds = report.value("played_s", 0.0);
        played.differing = report.value("differing_frames", size_t{0});
        if (report["timing"].is_object()) {
            played.gaps = report["timing"].value("gaps", size_t{0});
            played.medianMs = report["timing"].value("median_ms", 0.0);
            played.p99Ms = report["timing"].value("p99_ms", 0.0);
        }
    }
    if (!played.ran) {
        for (const std::string& line : replay.output().lines()) {
            std::printf("tembroreplay| %s\n", line.c_str());
        }
    }
    return played;
}

std::string outcomes(const Played& played) {
    return played.differing == 0 ? "the same as recorded"
                                 : std::to_string(played.differing) + " frames differ";
}

}  // namespace

int main() {
    const char* scratchEnv = std::getenv("TEMBRO_BENCH_SCRATCH");
    const std::string scratch = scratchEnv != nullptr ? scratchEnv : "/tmp";
    const std::string path = scratch + "/replay-minute.pcap";
    const Session session = makeSession(path);
    // Ten line bits are counted per byte, so 92160 bytes would need 1 s. Requests are left out
    // because they travel the other way.
    const double lineSeconds =
        static_cast<double>(session.fromCoprocessor) * 10 / static_cast<double>(kLineRate);
    std::printf(
        "a one-minute session of the daemon's end: %zu standing frames to kvp (16 B, "
        "%.0f ms apart on average), %zu requests of c1 and their replies; the line "
        "carries the co-processor's %zu bytes in %.2f s at %u bit/s\n",
        session.standing, kMeanGapMicros / 1000, session.requests, session.fromCoprocessor,
        lineSeconds, kLineRate);

    const Played atOne = play(path, "1", scratch);
    const Played atMax = play(path, "max", scratch);
    if (!atOne.ran || !atMax.ran) {
        std::printf("the replay did not run\n");
        return 1;
    }
    const Played onDriver = play(path, "max", scratch, true);
    std::printf("\n| on the pseudo-terminal | figure | target |\n|---|---|---|\n");
    // The escaped bars keep Markdown from reading the absolute value signs as column borders.
    std::printf(
        "| speed 1, \\|replayed gap - recorded gap\\|, median (%zu gaps) | %.3f ms | "
        "<= %.1f ms |\n",
        atOne.gaps, atOne.medianMs, kMedianTargetMs);
    std::printf("| speed 1, 99th percentile | %.3f ms | <= %.0f ms |\n", atOne.p99Ms, kP99TargetMs);
    std::printf("| speed 1, time taken, outcomes | %.2f s, %s | |\n", atOne.playedSeconds,
                outcomes(atOne).c_str());
    std::printf("| max, time taken | %.2f s (%.1fx faster than recorded) | |\n",
                atMax.playedSeconds, 60 / atMax.playedSeconds);
    // Above 1 the replay beat the line: bytes needing 2 s there and played in 1 s give 2.00x.
    std::printf("| max, x line | %.2fx (the line needs %.2f s for its bytes) | |\n",
                lineSeconds / atMax.playedSeconds, lineSeconds);
    std::printf("| max, outcomes | %s | |\n", outcomes(atMax).c_str());
    if (!onDriver.ran) {
        std::printf("\nthe driver stand-in could not run here: no figures at its line rate\n");
        return 0;
    }
    std::printf("\n| on the driver stand-in (no poll, %u bit/s) | figure |\n|---|---|\n",
                kLineRate);
    std::printf("| max, time taken | %.2f s (%.1fx faster than recorded) |\n",
                onDriver.playedSeconds, 60 / onDriver.playedSeconds);
    std::printf("| max, x line | %.2fx |\n", lineSeconds / onDriver.playedSeconds);
    std::printf("| max, outcomes | %s |\n", outcomes(onDriver).c_str());
    return 0;
}
