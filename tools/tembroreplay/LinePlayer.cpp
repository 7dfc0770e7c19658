#include "tools/tembroreplay/LinePlayer.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <sstream>

#include "protocol/FrameCodec.h"
#include "tools/common/Hex.h"
#include "tools/tembroreplay/DaemonCapture.h"
#include "tools/tembrosim/TembroSim.h"

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;

// Writes that are due together go out in one write, up to this many bytes:
// 22 ms of a line at 921600 bit/s, which a reply may have to wait behind.
constexpr size_t kBatchBytes = 2048;
// How long a wait on the daemon's capture goes before it looks for a stop.
constexpr std::chrono::milliseconds kDaemonSlice{50};

int typeOf(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 2 ? tembro::frame::readType(bytes.data()) : -1;
}

// What a line of the simulator's says the daemon wrote: the outcome and
// bytes of its record, or false for any other line.
bool readLine(const std::string& line, Outcome* outcome, std::vector<uint8_t>* bytes) {
    std::istringstream in(line);
    std::string tag;
    std::string hex;
    in >> tag;
    if (tag == "rx-bad-header" || tag == "rx-partial") {
        *outcome = tag == "rx-partial" ? Outcome::CutShort : Outcome::HeaderRejected;
        in >> hex;
        return Hex::parse(hex, *bytes);
    }
    std::string type;
    std::string length;
    std::vector<uint8_t> typeBytes;
    std::vector<uint8_t> payload;
    if (tag != "rx" || !(in >> type >> length) || !Hex::parse(type, typeBytes) ||
        typeBytes.size() != 2) {
        return false;
    }
    in >> hex;
    if (!Hex::parse(hex, payload)) {
        return false;
    }
    *outcome = Outcome::Delivered;
    *bytes = tembro::frame::encode(tembro::frame::readType(typeBytes.data()), payload);
    return true;
}

}  // namespace

LinePlayer::LinePlayer(TembroSim& sim, const std::vector<SessionRecord>& records,
                       const ReplayPlan& plan)
    : sim(sim),
      records(records),
      plan(plan),
      replyOf(plan.requests().size(), -1),
      requestSeen(plan.requests().size(), false) {
    for (size_t i = 0; i < plan.writes().size(); ++i) {
        const ReplayPlan::LineWrite& write = plan.writes()[i];
        if (write.request < 0) {
            timed.push_back(i);
        } else {
            replyOf[static_cast<size_t>(write.request)] = static_cast<long>(i);
        }
    }
}

LinePlayer::~LinePlayer() {
    stop();
}

void LinePlayer::start(Clock::time_point start, const DaemonCapture* daemon, size_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    startAt = start;
    capture = daemon;
    captureFrom = from;
    started = true;
    thread = std::thread([this] { run(); });
}

void LinePlayer::noteLine(const std::string& line) {
    if (line.compare(0, 2, "rx") != 0) {
        return;
    }
    SessionRecord read;
    if (!readLine(line, &read.outcome, &read.bytes)) {
        return;
    }
    read.wallMicros = wallNow();
    read.direction = Direction::ToCoprocessor;
    arrived(std::move(read));
}

void LinePlayer::arrived(SessionRecord read) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (!started || ended) {
        return;
    }
    const bool whole = read.outcome == Outcome::Delivered;
    done.observed.push_back(std::move(read));
    if (!whole) {
        return;
    }
    const std::vector<uint8_t>& bytes = done.observed.back().bytes;
    // The request it is: the first not yet seen with these bytes, else the
    // first of its type (the daemon may write a request otherwise now).
    const std::vector<ReplayPlan::Request>& requests = plan.requests();
    long match = -1;
    for (size_t i = 0; i < requests.size() && match < 0; ++i) {
        if (!requestSeen[i] && requests[i].reachedLine &&
            records[requests[i].record].bytes == bytes) {
            match = static_cast<long>(i);
        }
    }
    for (size_t i = 0; i < requests.size() && match < 0; ++i) {
        if (!requestSeen[i] && requests[i].reachedLine &&
            typeOf(records[requests[i].record].bytes) == typeOf(bytes)) {
            match = static_cast<long>(i);
        }
    }
    if (match < 0) {
        ++done.unexpectedWrites;
        return;
    }
    requestSeen[static_cast<size_t>(match)] = true;
    const long reply = replyOf[static_cast<size_t>(match)];
    if (reply >= 0) {
        const ReplayPlan::LineWrite& write = plan.writes()[static_cast<size_t>(reply)];
        armed.push_back(Armed{static_cast<size_t>(reply),
                              now + std::chrono::duration_cast<Clock::duration>(write.delay)});
    }
    changed.notify_all();
}

bool LinePlayer::waitForTimedWrites(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return timedOut >= count || ended || stopping; });
    return timedOut >= count;
}

bool LinePlayer::waitForLineEvents(size_t count) const {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return lineEvents >= count || ended || stopping; });
    return lineEvents >= count;
}

LinePlayer::Clock::time_point LinePlayer::scheduled(std::chrono::microseconds due,
                                                    size_t events) const {
    std::lock_guard<std::mutex> lock(mutex);
    return after(due, std::min(events / 2, returnedLate.size()));
}

LinePlayer::Clock::time_point LinePlayer::at(std::chrono::microseconds due) const {
    return after(due, returnedLate.size());
}

LinePlayer::Clock::time_point LinePlayer::after(std::chrono::microseconds due,
                                                size_t returns) const {
    Clock::time_point when = startAt + std::chrono::duration_cast<Clock::duration>(due);
    for (size_t k = 0; k < returns; ++k) {
        when += returnedLate[k];
    }
    return when;
}

void LinePlayer::finishBy(Clock::time_point giveUp) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
        giveUpAt = giveUp;
    }
    changed.notify_all();
}

bool LinePlayer::waitUntilEnded(Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return ended; });
}

LinePlayer::Result LinePlayer::result() {
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < requestSeen.size(); ++i) {
        done.requestsNotSeen += plan.requests()[i].reachedLine && !requestSeen[i];
    }
    return std::move(done);
}

void LinePlayer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

LinePlayer::Clock::time_point LinePlayer::lastWrite() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastWriteAt;
}

long LinePlayer::nextWrite(Clock::time_point now, Clock::time_point* wake) {
    long best = -1;
    Clock::time_point bestAt = Clock::time_point::max();
    auto consider = [&](size_t index, Clock::time_point due) {
        const ReplayPlan::LineWrite& write = plan.writes()[index];
        Clock::time_point at = due;
        // The gap is the recording's to the write before it in the plan.
        if (lastWritten >= 0 && static_cast<size_t>(lastWritten) + 1 == index) {
            at = std::max(at, lastWriteAt + write.minGap);
            if (write.maxGap.count() >= 0) {
                at = std::min(at, lastWriteAt + write.maxGap);
            }
        }
        if (at < bestAt || (at == bestAt && static_cast<long>(index) < best)) {
            best = static_cast<long>(index);
            bestAt = at;
        }
    };
    // A reply that is due goes first: the daemon waits for it, and only
    // so long.
    for (const Armed& reply : armed) {
        consider(reply.write, reply.due);
    }
    if (best >= 0 && bestAt <= now) {
        return best;
    }
    if (nextTimed < timed.size() && !absenceNext()) {
        const size_t index = timed[nextTimed];
        consider(index, at(plan.writes()[index].due));
    }
    if (best >= 0 && bestAt <= now) {
        return best;
    }
    *wake = bestAt;
    return -1;
}

void LinePlayer::run() {
    // Waits end when they are due, not up to the default 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> batch;
    std::vector<size_t> members;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        const Clock::time_point absenceAt =
            absenceNext() ? at(plan.absences()[nextAbsence].due) : Clock::time_point::max();
        // The replies armed before it go first: the daemon waits for them.
        if (absenceAt <= now && armed.empty()) {
            if (!playAbsence(lock)) {
                break;
            }
            continue;
        }
        const long first = nextWrite(now, &wake);
        if (first < 0) {
            wake = std::min(wake, absenceAt);
            bool repliesDone = true;
            for (size_t i = 0; i < replyOf.size(); ++i) {
                repliesDone = repliesDone && (replyOf[i] < 0 || requestSeen[i]);
            }
            if (finishing && nextTimed == timed.size() && armed.empty() &&
                nextAbsence == plan.absences().size() && (repliesDone || now >= giveUpAt)) {
                break;
            }
            if (finishing) {
                wake = std::min(wake, giveUpAt);
            }
            if (wake == Clock::time_point::max()) {
                changed.wait(lock);
            } else {
                changed.wait_until(lock, wake);
            }
            continue;
        }
        batch.clear();
        members.clear();
        auto take = [&](size_t index) {
            const std::vector<uint8_t>& bytes = records[plan.writes()[index].record].bytes;
            batch.insert(batch.end(), bytes.begin(), bytes.end());
            members.push_back(index);
        };
        take(static_cast<size_t>(first));
        if (plan.writes()[static_cast<size_t>(first)].request >= 0) {
            armed.erase(std::find_if(armed.begin(), armed.end(), [&](const Armed& reply) {
                return reply.write == static_cast<size_t>(first);
            }));
        } else {
            ++nextTimed;
            // Timed writes already due go with it, unless a silence or an
            // absence parts them.
            while (nextTimed < timed.size() && batch.size() < kBatchBytes && !absenceNext()) {
                const ReplayPlan::LineWrite& next = plan.writes()[timed[nextTimed]];
                if (next.minGap.count() > 0 || at(next.due) > now) {
                    break;
                }
                take(timed[nextTimed]);
                ++nextTimed;
            }
        }
        lock.unlock();
        const bool written = sim.sendRaw(batch);
        const uint64_t wall = wallNow();
        const Clock::time_point writtenAt = Clock::now();
        lock.lock();
        lastWriteAt = writtenAt;
        lastWritten = static_cast<long>(members.back());
        for (const size_t index : members) {
            SessionRecord write;
            write.wallMicros = wall;
            write.direction = Direction::FromCoprocessor;
            write.outcome = written ? Outcome::Sent : Outcome::WriteGivenUp;
            write.bytes = records[plan.writes()[index].record].bytes;
            done.observed.push_back(std::move(write));
            timedOut += plan.writes()[index].request < 0 ? 1 : 0;
        }
        changed.notify_all();
    }
    ended = true;
    changed.notify_all();
}

bool LinePlayer::absenceNext() const {
    return nextAbsence < plan.absences().size() &&
           plan.absences()[nextAbsence].afterWrites == nextTimed;
}

bool LinePlayer::playAbsence(std::unique_lock<std::mutex>& lock) {
    const size_t number = nextAbsence;
    const ReplayPlan::Absence& absence = plan.absences()[number];
    const bool untilTheEnd = absence.away == ReplayPlan::kUntilTheEnd;
    // When the daemon has had the first `count` requests of the plan, at
    // the latest.
    auto requestsWait = [&](size_t count) {
        const Clock::time_point now = Clock::now();
        return (count == 0 ? now : std::max(now, at(plan.requests()[count - 1].due))) + kDaemonWait;
    };
    auto isRequest = [](const SessionRecord& r) { return r.direction == Direction::ToCoprocessor; };
    auto isNote = [](Outcome outcome) {
        return [outcome](const SessionRecord& r) {
            return r.direction == Direction::Note && r.outcome == outcome;
        };
    };
    const std::string which = "absence " + std::to_string(number + 1) + ": ";
    const std::string within = " within " + std::to_string(kDaemonWait.count()) + " s";
    Clock::time_point deadline = requestsWait(absence.requestsBeforeGoing);
    const Clock::time_point planned =
        untilTheEnd ? Clock::time_point::max() : at(absence.due + absence.away);
    lock.unlock();

    std::vector<std::string> notes;
    if (!awaitDaemon(isRequest, absence.requestsBeforeGoing, deadline)) {
        notes.push_back(which +
                        "the line went before the daemon had every request recorded "
                        "before it");
    }
    std::string error;
    const bool away = !stoppingNow() && sim.takeLineAway(&error);
    const Clock::time_point takenAt = Clock::now();
    if (away && !awaitDaemon(isNote(Outcome::LineGone), number + 1, takenAt + kDaemonWait)) {
        notes.push_back(which + "the daemon did not note the line gone" + within);
    }
    lock.lock();
    if (!away) {
        done.fault = stopping ? "" : "the line could not be taken away: " + error;
        return false;
    }
    ++lineEvents;
    changed.notify_all();
    deadline = requestsWait(absence.requestsBeforeReturn);
    lock.unlock();

    // Away as long as recorded, and back when the plan has it back, when
    // its going was not late.
    if (!untilTheEnd) {
        sleepUntil(
            std::max(planned, takenAt + std::chrono::duration_cast<Clock::duration>(absence.away)));
    }
    if (!awaitDaemon(isRequest, absence.requestsBeforeReturn, deadline)) {
        notes.push_back(which +
                        "the line came back before the daemon had every request "
                        "recorded before its return");
    }
    const bool returned = !stoppingNow() && sim.bringLineBack(&error);
    const Clock::time_point broughtAt = Clock::now();
    if (returned && !awaitDaemon(isNote(Outcome::LineBack), number + 1, broughtAt + kDaemonWait)) {
        notes.push_back(which + "the daemon did not note the line back" + within);
    }
    const Clock::time_point shownAt = Clock::now();
    lock.lock();
    done.notes.insert(done.notes.end(), notes.begin(), notes.end());
    if (!returned) {
        done.fault = stopping ? "" : "the line could not be brought back: " + error;
        return false;
    }
    done.away.push_back(std::chrono::duration_cast<std::chrono::microseconds>(broughtAt - takenAt));
    // What comes after is timed from the daemon's return.
    returnedLate.push_back(untilTheEnd ? Clock::duration{0}
                                       : std::max(Clock::duration{0}, shownAt - planned));
    ++lineEvents;
    ++nextAbsence;
    // No gap is kept across the return: the daemon's reader starts afresh.
    lastWritten = -1;
    changed.notify_all();
    return true;
}

bool LinePlayer::stoppingNow() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

bool LinePlayer::awaitDaemon(const std::function<bool(const SessionRecord&)>& counted, size_t count,
                             Clock::time_point deadline) {
    if (capture == nullptr || count == 0) {
        return true;
    }
    while (!stoppingNow()) {
        const Clock::time_point slice = std::min(deadline, Clock::now() + kDaemonSlice);
        if (capture->waitForCount(counted, count, captureFrom, slice)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

void LinePlayer::sleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, until, [&] { return stopping; });
}

uint64_t LinePlayer::wallNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}
