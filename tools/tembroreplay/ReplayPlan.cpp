#include "tools/tembroreplay/ReplayPlan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"

namespace {

using std::chrono::microseconds;
using tembro::capture::Direction;
using tembro::capture::Outcome;
constexpr size_t kHeaderLength = tembro::frame::kHeaderLength;

// The message type at the start of a record's bytes; -1 when they hold none.
int typeOf(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 2 ? tembro::frame::readType(bytes.data()) : -1;
}

bool isWholeFrame(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= kHeaderLength &&
           tembro::frame::readPayloadLength(bytes.data()) + kHeaderLength == bytes.size();
}

// The daemon handed the frame to a client's callback: how a reply ends.
bool wentToClient(Outcome outcome) {
    return outcome == Outcome::Delivered || outcome == Outcome::Queued ||
           outcome == Outcome::ClientQueueFull || outcome == Outcome::ClientAbsent ||
           outcome == Outcome::NotForwarded;
}

// The client's socket was full: its process was not reading.
bool foundClientBehind(Outcome outcome) {
    return outcome == Outcome::Queued || outcome == Outcome::ClientQueueFull;
}

const tembro::LocalClient* clientOf(uint8_t number) {
    constexpr size_t kCount = sizeof tembro::clients::kAll / sizeof tembro::clients::kAll[0];
    return number >= 1 && number <= kCount ? &tembro::clients::kAll[number - 1] : nullptr;
}

uint8_t numberOf(const tembro::LocalClient& client) {
    return tembro::capture::clientNumber(client.name);
}

microseconds scaled(microseconds gap, double speed) {
    if (std::isinf(speed)) {
        return microseconds{0};
    }
    return microseconds{std::llround(static_cast<double>(gap.count()) / speed)};
}

// A scaled gap kept on the side of the inter-byte time the recorded one
// was on.
microseconds keptGap(microseconds recorded, microseconds gap) {
    using Plan = ReplayPlan;
    if (recorded >= Plan::kInterByteTime) {
        return std::max(gap, Plan::kInterByteTime + Plan::kSilenceMargin);
    }
    return std::min(gap, std::max(recorded, Plan::kInterByteTime - Plan::kSilenceMargin));
}

}  // namespace

ReplayPlan ReplayPlan::make(const std::vector<SessionRecord>& records, RecordedAt recordedAt,
                            const Settings& settings) {
    ReplayPlan plan;
    if (records.empty()) {
        return plan;
    }
    const bool daemonEnd = recordedAt == RecordedAt::Daemon;
    auto since = [&](size_t index) {
        return microseconds{static_cast<int64_t>(records[index].wallMicros) -
                            static_cast<int64_t>(records[0].wallMicros)};
    };
    // When each record's bytes were on the line (the co-processor's) or its
    // request was written (the daemon's).
    std::map<size_t, microseconds> lineTime;
    std::vector<size_t> unpaired;  // requests no reply has answered yet
    std::set<uint8_t> clients;
    microseconds lastWriteAt = microseconds::min();
    // Of each absence: the record after which it goes (-1: before the
    // window) and the one at which it is back (none: after the window),
    // and when, on the line.
    struct Bounds {
        long goesAfter = -1;
        size_t comesBack = Absence::kNone;
        microseconds goes{0};
        microseconds comes{0};
    };
    std::vector<Bounds> bounds;
    // Whether the line is away, by the notes so far: a capture whose first
    // note is of a return, with no frame from the co-processor before it,
    // began while the line was away.
    const auto firstNote = std::find_if(records.begin(), records.end(), [](const SessionRecord& r) {
        return r.isLineNote() || r.direction == Direction::FromCoprocessor;
    });
    bool lineAway = firstNote != records.end() && firstNote->outcome == Outcome::LineBack &&
                    firstNote->direction == Direction::Note;
    long lastFromCoprocessor = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        const microseconds at = since(i);
        const SessionRecord& record = records[i];
        if (at < settings.from || at > settings.to) {
            if (record.isLineNote() && at < settings.from) {
                lineAway = record.outcome == Outcome::LineGone;
            }
            continue;
        }
        if (plan.window_.empty() && lineAway) {
            // The window begins while the line is away: away from its start.
            Absence absence;
            absence.recordedAt = at;
            plan.absences_.push_back(absence);
            bounds.emplace_back();
        }
        plan.window_.push_back(i);
        if (record.isLineNote()) {
            const bool goes = record.outcome == Outcome::LineGone;
            // A going while away has its return among records the monitor
            // dropped; a return while there, its going among them.
            if (goes && lineAway) {
                continue;
            }
            if (!lineAway) {
                Absence absence;
                Bounds bound;
                if (goes) {
                    absence.gone = i;
                    bound.goesAfter = static_cast<long>(i);
                    bound.goes = at;
                } else if (lastFromCoprocessor >= 0) {
                    bound.goesAfter = lastFromCoprocessor;
                    bound.goes = lineTime[static_cast<size_t>(lastFromCoprocessor)];
                }
                absence.recordedAt = bound.goesAfter >= 0
                                         ? since(static_cast<size_t>(bound.goesAfter))
                                         : since(plan.window_.front());
                plan.absences_.push_back(absence);
                bounds.push_back(bound);
            }
            if (!goes) {
                plan.absences_.back().back = i;
                bounds.back().comesBack = i;
                bounds.back().comes = at;
            }
            lineAway = goes;
            continue;
        }
        if (record.direction == Direction::ToCoprocessor) {
            lineTime[i] = at;
            if (!daemonEnd && record.outcome != Outcome::Delivered) {
                ++plan.writesNotAsked_;
                continue;
            }
            const bool border = record.bytes.size() >= kHeaderLength &&
                                typeOf(record.bytes) == tembro::message::kBorderRouterRequest;
            const uint8_t client = daemonEnd && record.client != 0 ? record.client
                                   : border ? numberOf(tembro::clients::kOtbr)
                                            : numberOf(tembro::clients::kC1);
            const tembro::LocalClient* entry = clientOf(client);
            Request request;
            request.record = i;
            request.client = client;
            const bool payloads = entry->speaks == tembro::LocalClient::Speaks::Payloads;
            const size_t skip = payloads ? std::min(record.bytes.size(), size_t{kHeaderLength}) : 0;
            request.datagram.assign(record.bytes.begin() + static_cast<ptrdiff_t>(skip),
                                    record.bytes.end());
            request.reachedLine = !daemonEnd || record.outcome != Outcome::LinkDown;
            if (request.reachedLine) {
                unpaired.push_back(plan.requests_.size());
            }
            plan.requests_.push_back(std::move(request));
            clients.insert(client);
            continue;
        }
        // The daemon records a frame cut short, and a frame nobody takes
        // that the silence settled, once the silence has run out.
        microseconds written = at;
        if (daemonEnd && record.outcome == Outcome::CutShort) {
            written = at - kInterByteTime;
        } else if (daemonEnd && record.outcome == Outcome::NoCallback &&
                   typeOf(record.bytes) != tembro::message::kModeSelection) {
            size_t next = i + 1;
            while (next < records.size() && records[next].direction != Direction::FromCoprocessor) {
                ++next;
            }
            if (next == records.size() || since(next) - at > kSettledLater) {
                written = at - kInterByteTime;
            }
        }
        written = std::max(written, lastWriteAt);
        lastWriteAt = written;
        lineTime[i] = written;
        lastFromCoprocessor = static_cast<long>(i);
        LineWrite write;
        write.record = i;
        write.settled = at - written;
        // A client the recording found without a socket stays without one.
        if (daemonEnd && wentToClient(record.outcome) && record.outcome != Outcome::ClientAbsent) {
            clients.insert(record.client);
        }
        const bool reply =
            isWholeFrame(record.bytes) && record.outcome != Outcome::HeaderRejected &&
            record.outcome != Outcome::CutShort && (!daemonEnd || wentToClient(record.outcome));
        if (reply) {
            const int asked = tembro::frame::replyType(static_cast<uint16_t>(typeOf(record.bytes)));
            for (size_t k = unpaired.size(); k-- > 0;) {
                const Request& request = plan.requests_[unpaired[k]];
                const SessionRecord& sent = records[request.record];
                if (typeOf(sent.bytes) != asked || (daemonEnd && request.client != record.client)) {
                    continue;
                }
                write.request = static_cast<int>(unpaired[k]);
                write.delay = std::max(microseconds{0}, written - lineTime[request.record]);
                unpaired.erase(unpaired.begin() + static_cast<ptrdiff_t>(k));
                break;
            }
            const tembro::LocalClient* entry = clientOf(record.client);
            if (write.request < 0 && daemonEnd && entry != nullptr &&
                entry->standingType != typeOf(record.bytes)) {
                ++plan.repliesWithoutRequest_;
            }
        }
        plan.writes_.push_back(write);
    }
    if (daemonEnd) {
        clients.erase(0);
        plan.clients_.assign(clients.begin(), clients.end());
    } else {
        for (const tembro::LocalClient& client : tembro::clients::kAll) {
            plan.clients_.push_back(numberOf(client));
        }
    }

    // The timed writes' times, in a chain: each after the one before by the
    // scaled gap, kept on its side of the inter-byte time. Across a return
    // of the line no gap is kept: the daemon's reader starts afresh there,
    // and what comes after is timed from the daemon's return.
    microseconds origin = microseconds::max();
    for (const auto& entry : lineTime) {
        origin = std::min(origin, entry.second);
    }
    auto returnBetween = [&](size_t before, size_t after) {
        return std::any_of(bounds.begin(), bounds.end(), [&](const Bounds& bound) {
            return bound.comesBack > before && bound.comesBack < after;
        });
    };
    struct Timed {
        microseconds line;
        microseconds due;
        size_t record;
    };
    std::vector<Timed> timed;
    const LineWrite* previous = nullptr;
    for (LineWrite& write : plan.writes_) {
        const microseconds line = lineTime[write.record];
        if (previous != nullptr && !returnBetween(previous->record, write.record)) {
            const microseconds gap = line - lineTime[previous->record];
            if (gap >= kInterByteTime) {
                write.minGap = kInterByteTime + kSilenceMargin;
            } else {
                write.maxGap = std::max(gap, kInterByteTime - kSilenceMargin);
            }
        }
        previous = &write;
        if (write.request >= 0) {
            write.delay = scaled(write.delay, settings.speed);
            continue;
        }
        if (timed.empty()) {
            write.due = scaled(line - origin, settings.speed);
        } else {
            const microseconds gap = line - timed.back().line;
            write.due = timed.back().due + keptGap(gap, scaled(gap, settings.speed));
            if (!returnBetween(timed.back().record, write.record)) {
                write.intendedGap = write.due - timed.back().due;
            }
        }
        timed.push_back(Timed{line, write.due, write.record});
    }
    // Any other moment of the recording, in the replay: after the last
    // timed write before it by the scaled time since, and never after the
    // next.
    auto replayTime = [&](microseconds line) {
        const auto next =
            std::upper_bound(timed.begin(), timed.end(), line,
                             [](microseconds t, const Timed& w) { return t < w.line; });
        const microseconds at =
            next == timed.begin()
                ? scaled(line - origin, settings.speed)
                : std::prev(next)->due + scaled(line - std::prev(next)->line, settings.speed);
        return next == timed.end() ? at : std::min(at, next->due);
    };
    for (Request& request : plan.requests_) {
        const microseconds line = lineTime[request.record];
        request.due = replayTime(line);
        request.afterWrites = static_cast<size_t>(
            std::lower_bound(timed.begin(), timed.end(), line,
                             [](const Timed& w, microseconds t) { return w.line < t; }) -
            timed.begin());
        for (const Bounds& bound : bounds) {
            request.afterLineEvents += static_cast<long>(request.record) > bound.goesAfter;
            request.afterLineEvents += request.record > bound.comesBack;
        }
    }
    for (size_t k = 0; k < plan.absences_.size(); ++k) {
        Absence& absence = plan.absences_[k];
        const Bounds& bound = bounds[k];
        absence.due = bound.goesAfter >= 0 ? std::max(microseconds{0}, replayTime(bound.goes))
                                           : microseconds{0};
        // By the line's time: what the daemon settled as cut short when the
        // line went, it recorded after its note, but had read before.
        absence.afterWrites = bound.goesAfter < 0
                                  ? 0
                                  : static_cast<size_t>(std::count_if(
                                        timed.begin(), timed.end(),
                                        [&](const Timed& w) { return w.line <= bound.goes; }));
        absence.away = bound.comesBack == Absence::kNone
                           ? kUntilTheEnd
                           : std::max(microseconds{0}, replayTime(bound.comes) - absence.due);
        for (const Request& request : plan.requests_) {
            absence.requestsBeforeGoing += static_cast<long>(request.record) < bound.goesAfter;
            absence.requestsBeforeReturn += request.record < bound.comesBack;
        }
    }

    if (!settings.readsAsRecorded || !daemonEnd) {
        return plan;
    }
    // Where a client was behind: it stopped reading the frames that filled
    // its socket, and read again after the last it could not take.
    for (const uint8_t client : plan.clients_) {
        std::vector<size_t> frames;
        for (const LineWrite& write : plan.writes_) {
            if (records[write.record].client == client) {
                frames.push_back(write.record);
            }
        }
        size_t resumedAt = 0;
        for (size_t first = 0; first < frames.size(); ++first) {
            if (!foundClientBehind(records[frames[first]].outcome)) {
                continue;
            }
            size_t last = first;
            while (last + 1 < frames.size() &&
                   foundClientBehind(records[frames[last + 1]].outcome)) {
                ++last;
            }
            const size_t stop = std::max(
                resumedAt, first >= settings.socketHolds ? first - settings.socketHolds : 0);
            ReadingPause pause;
            pause.client = client;
            // What reached the client before it stopped: what its socket took
            // at once, and what waited for it before.
            for (size_t k = 0; k < stop; ++k) {
                const Outcome outcome = records[frames[k]].outcome;
                pause.afterReads += outcome == Outcome::Delivered || outcome == Outcome::Queued;
            }
            pause.untilRecords = last + 1;
            pause.until = replayTime(lineTime[frames[last]]) + kResumeAtTheLatest;
            plan.pauses_.push_back(pause);
            resumedAt = last + 1;
            first = last;
        }
    }
    return plan;
}
