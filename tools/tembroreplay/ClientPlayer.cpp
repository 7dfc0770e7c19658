#include "tools/tembroreplay/ClientPlayer.h"

#include <cerrno>
#include <cstring>

#include "protocol/LinkCapture.h"
#include "tembrolink/Datagram.h"
#include "tembrolink/TembroLink.h"
#include "tools/tembroreplay/DaemonCapture.h"
#include "tools/tembroreplay/LinePlayer.h"

namespace {

// How long a read waits at most before it looks at the plan again.
constexpr std::chrono::milliseconds kReadSlice{50};
// How long a request waits at most for room in the daemon's socket, which
// holds ten datagrams: at --speed max the requests come faster than the
// daemon takes them, and each must go out all the same.
constexpr std::chrono::milliseconds kRoomWait{2000};

}  // namespace

ClientPlayer::ClientPlayer(const tembro::LocalClient& client) : entry(client) {}

ClientPlayer::~ClientPlayer() {
    stop();
}

std::string ClientPlayer::open(const std::string& socketDir) {
    const int opened = TembroLink::open(entry.name, socketDir, link);
    if (opened == 0) {
        return "";
    }
    return std::string("cannot bind ") + entry.ownSocketPath(socketDir) + ": " +
           (opened == -EADDRINUSE ? "another process has the client" : std::strerror(-opened));
}

void ClientPlayer::start(Clock::time_point start, const ReplayPlan& plan, const LinePlayer& line,
                         const DaemonCapture* capture, size_t from) {
    const uint8_t number = tembro::capture::clientNumber(entry.name);
    startAt = start;
    for (const ReplayPlan::Request& request : plan.requests()) {
        if (request.client == number) {
            requests.push_back(request);
        }
    }
    for (const ReplayPlan::ReadingPause& pause : plan.pauses()) {
        if (pause.client == number) {
            pauses.push_back(pause);
        }
    }
    sender = std::thread([this, &line] { send(line); });
    reader = std::thread([this, capture, from] { read(capture, from); });
}

bool ClientPlayer::sleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_until(lock, until, [&] { return stopping; });
    return !stopping;
}

void ClientPlayer::send(const LinePlayer& line) {
    for (const ReplayPlan::Request& request : requests) {
        if (!line.waitForLineEvents(request.afterLineEvents) ||
            !sleepUntil(line.scheduled(request.due, request.afterLineEvents)) ||
            !line.waitForTimedWrites(request.afterWrites)) {
            break;
        }
        // The reply is the co-processor's to send and the reader's to take:
        // the request awaits nothing, so nothing holds back the next one of
        // its type when the recorded one went unanswered.
        const int sent = link->send(request.datagram.data(), request.datagram.size(),
                                    TembroLink::kNoReply, static_cast<int>(kRoomWait.count()));
        std::lock_guard<std::mutex> lock(mutex);
        if (sent >= 0) {
            ++result.sent;
        } else {
            result.errors.push_back(std::string(entry.name) +
                                    ": a request could not be sent: " + std::strerror(-sent));
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    sendingDone = true;
    changed.notify_all();
}

bool ClientPlayer::stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

size_t ClientPlayer::received() {
    std::lock_guard<std::mutex> lock(mutex);
    return result.received;
}

void ClientPlayer::read(const DaemonCapture* capture, size_t from) {
    const uint8_t number = tembro::capture::clientNumber(entry.name);
    Datagram datagram;
    size_t next = 0;
    while (!stopped()) {
        if (next < pauses.size() && received() >= pauses[next].afterReads) {
            // Not reading until the daemon has had every frame this client
            // could not take, or at the latest at the pause's end.
            const ReplayPlan::ReadingPause& pause = pauses[next++];
            const Clock::time_point latest = startAt + pause.until;
            while (!stopped() && Clock::now() < latest) {
                const Clock::time_point slice = std::min(latest, Clock::now() + kReadSlice);
                const auto forThisClient = [number](const SessionRecord& record) {
                    return record.direction == tembro::capture::Direction::FromCoprocessor &&
                           record.client == number;
                };
                if (capture != nullptr
                        ? capture->waitForCount(forThisClient, pause.untilRecords, from, slice)
                        : !sleepUntil(slice)) {
                    break;
                }
            }
            continue;
        }
        if (link->receive(static_cast<int>(kReadSlice.count()), datagram) == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            ++result.received;
        }
    }
}

bool ClientPlayer::waitUntilSent(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] { return sendingDone || stopping; });
}

ClientPlayer::Result ClientPlayer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (sender.joinable()) {
        sender.join();
    }
    if (reader.joinable()) {
        reader.join();
    }
    std::lock_guard<std::mutex> lock(mutex);
    return result;
}
