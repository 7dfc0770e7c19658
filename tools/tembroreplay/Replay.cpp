/*
 * Runs a recorded session against the daemon and collects what came of it. After open() has set up
 * the line, play() waits for the daemon, writes a start mark, and starts the line player and the
 * client players on one common clock. It then waits for the clients' senders, for the line, and
 * for an end mark, and the records between the two marks become the result. Every long wait is cut
 * into short ones that look at the shared `interrupted` flag, so a signal handler needs only to
 * set it.
 */
#include "tools/tembroreplay/Replay.h"

#include <thread>

#include "platform/tembrodriver/DriverOptions.h"
#include "protocol/CaptureCodec.h"
#include "protocol/FrameCodec.h"
#include "tools/tembroclient/CaptureOutputFile.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The frames that mark where the replay begins and ends in the daemon's
// capture: a type nobody takes, so the daemon only counts them.
constexpr uint16_t kMarkType = 0x7E7E;
// How long the daemon has to show one mark before it is written again.
constexpr milliseconds kMarkWait{1000};
// A request the client sent reaches the line within this, or is not coming.
constexpr seconds kRequestGrace{3};
// The end mark waits this long after the last write, so that the daemon's
// reader settles what it holds before the mark comes.
constexpr auto kSettle = ReplayPlan::kInterByteTime + ReplayPlan::kSilenceMargin;
// How long the daemon has to show the end mark.
constexpr seconds kEndWait{20};

// The number, high byte first, ends the payload (258 gives 0, 0, 1, 2), so each mark has bytes of
// its own and a search for one cannot find an earlier one.
std::vector<uint8_t> markFrame(uint32_t number) {
    const uint8_t payload[] = {'r',
                               'e',
                               'p',
                               'l',
                               'a',
                               'y',
                               static_cast<uint8_t>(number >> 24),
                               static_cast<uint8_t>(number >> 16),
                               static_cast<uint8_t>(number >> 8),
                               static_cast<uint8_t>(number)};
    return tembro::frame::encode(kMarkType, payload, sizeof payload);
}

// The records in the capture format at `path`: empty, or why not.
std::string writeCapture(const std::string& path, const std::vector<SessionRecord>& records) {
    using namespace tembro::capture;
    CaptureOutputFile file;
    std::string error;
    if (!file.open(path, error)) {
        return error;
    }
    // One buffer serves the global header and every record head, so it has the size of the larger.
    unsigned char
        head[kGlobalHeaderLength > kRecordHeadLength ? kGlobalHeaderLength : kRecordHeadLength];
    writeGlobalHeader(head);
    bool ok = std::fwrite(head, 1, kGlobalHeaderLength, file.stream()) == kGlobalHeaderLength;
    for (const SessionRecord& record : records) {
        writeRecordHead(head, record.wallMicros, record.direction, record.client, record.outcome,
                        static_cast<uint32_t>(record.bytes.size()));
        // After the first failure `ok` keeps further writes from being tried. A record without
        // bytes passes, as zero written equals zero asked for.
        ok = ok && std::fwrite(head, 1, kRecordHeadLength, file.stream()) == kRecordHeadLength &&
             std::fwrite(record.bytes.data(), 1, record.bytes.size(), file.stream()) ==
                 record.bytes.size();
    }
    // The stream buffers, so a full disk may show only at the flush; without it such a capture
    // would be reported as written.
    ok = ok && std::fflush(file.stream()) == 0;
    return ok ? "" : "could not write the replay's capture to " + path;
}

std::string counted(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Shared by all replays and never cleared here, so an interruption that comes before play() still
// counts once it runs.
std::atomic<bool> Replay::interrupted{false};

// The options, the session and the plan are kept by reference and must outlive the replay. `sim`
// is built before `line`, which its callback uses, so the callback must not run before
// construction is done.
Replay::Replay(const ReplayOptions& options, const SessionFile::Contents& session,
               const ReplayPlan& plan)
    : options(options),
      session(session),
      plan(plan),
      sim([this](const std::string& reported) { line.noteLine(reported); }),
      line(sim, session.records, plan) {}

Replay::~Replay() {
    // The simulator's reader reports to the line player, whose progress the
    // clients' senders wait for: in that order they end.
    sim.close();
    line.stop();
}

// All three modes use the same path but open it differently. The error text is returned only when
// opening failed, whatever a successful call may have left in it.
std::string Replay::open() {
    std::string error;
    bool opened = false;
    switch (options.line) {
        case ReplayOptions::Line::Pseudoterminal:
            opened = sim.open(options.linkPath, &error);
            break;
        case ReplayOptions::Line::Existing:
            opened = sim.openLine(options.linkPath, &error);
            break;
        case ReplayOptions::Line::Driver:
            opened = sim.openDriver(options.linkPath, DriverOptions{}, &error);
            break;
    }
    // The replay's own frames are not the simulator's answers.
    sim.setSilent(true);
    sim.keepReceivedFrames(false);
    return opened ? "" : error;
}

bool Replay::sleepUntil(Clock::time_point until) {
    while (!interrupted && Clock::now() < until) {
        // Slices of at most 50 ms bound how late an interruption is noticed. If `until` passes
        // between the check and this line, the negative duration returns at once.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), milliseconds(50)));
    }
    return !interrupted;
}

// Writes a newly numbered mark on each try, as the daemon may not be reading the line yet when the
// first goes out. With 1500 ms left, the first try waits up to 1000 ms and the second for the
// rest. A fault of the capture also ends the search with a negative result, so callers ask fault()
// for the reason.
long Replay::mark(size_t from, Clock::time_point deadline) {
    while (!interrupted && Clock::now() < deadline) {
        const std::vector<uint8_t> frame = markFrame(++marks);
        sim.sendRaw(frame);
        const long found =
            capture->waitForBytes(frame, from, std::min(deadline, Clock::now() + kMarkWait));
        if (found >= 0 || !capture->fault().empty()) {
            return found;
        }
    }
    return -1;
}

std::string Replay::awaitDaemon(Clock::time_point deadline) {
    const std::string monitor = tembro::monitor::socketPath(options.monitorDir);
    std::string why;
    for (;;) {
        // Each try starts with a new capture object, so nothing of a failed open carries over to
        // the next.
        capture.emplace();
        why = capture->open(monitor);
        if (why.empty()) {
            break;
        }
        if (!sleepUntil(std::min(deadline, Clock::now() + milliseconds(100))) ||
            Clock::now() >= deadline) {
            return "the daemon did not answer within " + std::to_string(options.wait.count()) +
                   " s: " + why;
        }
    }
    // Its monitor is bound after every client socket, so they are there.
    for (const uint8_t number : plan.clients()) {
        // Client numbers start at 1 and the arrays at 0: client 3 is clients[2]. The plan must
        // name no number outside 1 to the array's length.
        std::optional<ClientPlayer>& client = clients[number - 1];
        client.emplace(tembro::clients::kAll[number - 1]);
        why = client->open(options.socketDir);
        if (!why.empty()) {
            return why;
        }
    }
    return "";
}

Replay::Result Replay::play() {
    Result result;
    // One deadline covers both the daemon's answer and the first mark: of a wait of 30 s, an
    // answer after 12 s leaves 18 s for the mark.
    const Clock::time_point deadline = Clock::now() + options.wait;
    // Stays -1 when the co-processor's side is played alone, so that begun + 1 below is 0; the
    // players then get no capture either.
    long begun = -1;
    if (!options.coprocessorOnly) {
        result.error = awaitDaemon(deadline);
        if (!result.error.empty()) {
            return result;
        }
        begun = mark(0, deadline);
        if (begun < 0) {
            result.error = capture->fault().empty()
                               ? "the daemon did not read the line within " +
                                     std::to_string(options.wait.count()) + " s"
                               : capture->fault();
            return result;
        }
    }

    // The line and all clients count from this one instant, set slightly ahead so that they can be
    // started before it comes.
    const Clock::time_point start = Clock::now() + milliseconds(20);
    // Players look in the capture from the record after the mark: with the mark at 4, from 5.
    line.start(start, capture ? &*capture : nullptr, static_cast<size_t>(begun + 1));
    for (std::optional<ClientPlayer>& client : clients) {
        if (client) {
            client->start(start, plan, line, capture ? &*capture : nullptr,
                          static_cast<size_t>(begun + 1));
        }
    }
    bool whole = true;
    // Waits for the clients in turn, 100 ms at a time. Once interrupted, `whole` is false and the
    // remaining waits are skipped, while the clean-up below still runs.
    for (std::optional<ClientPlayer>& client : clients) {
        while (client && whole && !client->waitUntilSent(Clock::now() + milliseconds(100))) {
            whole = !interrupted;
        }
    }
    // Set only after the senders are done, so the grace runs from the last client's sending and
    // not from the start of a session of unknown length.
    line.finishBy(Clock::now() + kRequestGrace);
    while (whole && !line.waitUntilEnded(Clock::now() + milliseconds(100))) {
        whole = !interrupted;
    }
    LinePlayer::Result played = line.result();
    // Taken before the settling time and the end mark, so these do not count as time played.
    result.played = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    result.away = std::move(played.away);
    result.notes.insert(result.notes.end(), played.notes.begin(), played.notes.end());

    long ended = -1;
    if (whole && capture && played.fault.empty()) {
        whole = sleepUntil(line.lastWrite() + kSettle);
        // The search starts after the start mark, with a deadline of its own, since the one above
        // may have passed long ago in a long session.
        ended = whole ? mark(static_cast<size_t>(begun) + 1, Clock::now() + kEndWait) : -1;
    }
    // The clients are stopped ahead of the error returns below, so their errors reach the notes
    // even when the replay failed.
    for (std::optional<ClientPlayer>& client : clients) {
        if (client) {
            const ClientPlayer::Result sent = client->stop();
            result.notes.insert(result.notes.end(), sent.errors.begin(), sent.errors.end());
        }
    }
    // The order of these checks matters: an interruption or a fault of the line also leaves
    // `ended` at -1, and would be told as a daemon that did not read the end if that were asked
    // first.
    if (!whole) {
        result.error = "interrupted";
        return result;
    }
    if (!played.fault.empty()) {
        result.error = played.fault;
        return result;
    }
    if (capture && ended < 0) {
        result.error = capture->fault().empty()
                           ? "the daemon did not read the end of the replay within " +
                                 std::to_string(kEndWait.count()) + " s"
                           : capture->fault();
        return result;
    }

    if (session.recordedAt == RecordedAt::Daemon && capture) {
        result.now = capture->records(static_cast<size_t>(begun) + 1, static_cast<size_t>(ended));
        result.lostNow = capture->lost();
    } else {
        // Used for a recording made at the co-processor, even with a capture at hand, and for any
        // recording when there is no capture. In the latter case a daemon's recording has no
        // counterpart, and `comparable` becomes false.
        result.now = std::move(played.observed);
        result.comparable = session.recordedAt == RecordedAt::Coprocessor;
    }
    if (capture) {
        capture->stop();
    }
    // A failed write sets the error although `now` is already filled, and the notes below are then
    // not added.
    if (!options.output.empty()) {
        const std::string error = writeCapture(options.output, result.now);
        if (!error.empty()) {
            result.error = error;
            return result;
        }
    }
    // The notes from here on explain differences the report may show; they leave `error` empty, so
    // the replay still counts as run.
    if (played.requestsNotSeen > 0) {
        result.notes.push_back(
            counted(played.requestsNotSeen, "request", "requests") +
            " of the recording never reached the line, so no reply to them was written");
    }
    if (played.unexpectedWrites > 0) {
        result.notes.push_back(counted(played.unexpectedWrites, "frame", "frames") +
                               " the daemon wrote that no request of the recording matches");
    }
    if (plan.repliesWithoutRequest() > 0) {
        result.notes.push_back(
            counted(plan.repliesWithoutRequest(), "reply", "replies") +
            " whose request lies before --from, written unasked at the recorded time");
    }
    if (plan.writesNotAsked() > 0) {
        result.notes.push_back(
            counted(plan.writesNotAsked(), "write", "writes") +
            " of the daemon's that were no whole frame: no client asks for them");
    }
    return result;
}
