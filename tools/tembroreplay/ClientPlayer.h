#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ClientTable.h"
#include "tools/tembroreplay/ReplayPlan.h"

class DaemonCapture;
class LinePlayer;
class TembroLink;

// One client process of a replay, through the client library: it binds the
// client's socket, sends its requests at their times (each once the
// co-processor's writes recorded before it are out, and the line has gone
// or come back as often as before it) on one thread, and
// reads what the daemon sends it on another, at once, except while the plan
// has it not reading.
class ClientPlayer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Result {
        size_t sent = 0;
        size_t received = 0;
        // Requests that could not be sent, one line each.
        std::vector<std::string> errors;
    };

    explicit ClientPlayer(const tembro::LocalClient& client);
    ~ClientPlayer();

    ClientPlayer(const ClientPlayer&) = delete;
    ClientPlayer& operator=(const ClientPlayer&) = delete;

    // Binds the client's socket in `socketDir`: empty, or why not.
    std::string open(const std::string& socketDir);
    // Plays the plan's requests and reading pauses of this client, their
    // times after `start`; the daemon's capture, from its record `from` on,
    // tells when a pause ends.
    void start(Clock::time_point start, const ReplayPlan& plan, const LinePlayer& line,
               const DaemonCapture* capture, size_t from);
    // Waits until every request is sent (or the player is stopped), at
    // most until `deadline`: whether they are.
    bool waitUntilSent(Clock::time_point deadline);
    // Stops reading and sending, and says what it did.
    Result stop();

    const tembro::LocalClient& client() const { return entry; }

  private:
    void send(const LinePlayer& line);
    void read(const DaemonCapture* capture, size_t from);
    // Sleeps until `until` unless stopped first: whether it was not.
    bool sleepUntil(Clock::time_point until);
    bool stopped();
    size_t received();

    const tembro::LocalClient& entry;
    std::unique_ptr<TembroLink> link;
    Clock::time_point startAt;
    std::vector<ReplayPlan::Request> requests;
    std::vector<ReplayPlan::ReadingPause> pauses;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool sendingDone = false;
    Result result;
    std::thread sender;
    std::thread reader;
};
