/*
 * Keeps copies of the frames given out for one client, picked from a capture subscription. The
 * sink runs on the subscriber's thread and take() on the caller's, so the list they share is
 * guarded by the mutex.
 */
#include "tests/support/GivenOutFrames.h"

#include <thread>

#include "protocol/LinkCapture.h"

bool GivenOutFrames::start(const std::string& path, const std::string& client, std::string* error) {
    namespace capture = tembro::capture;
    const uint8_t number = capture::clientNumber(client);
    return subscriber.start(path, error, [this, number](const capture::Record& record) {
        if (record.direction == capture::Direction::FromCoprocessor && record.client == number &&
            (record.outcome == capture::Outcome::Delivered ||
             record.outcome == capture::Outcome::Queued ||
             record.outcome == capture::Outcome::ClientQueueFull)) {
            std::lock_guard<std::mutex> lock(mutex);
            given.emplace_back(record.bytes, record.bytes + record.length);
        }
    });
}

std::vector<GivenOutFrames::Bytes> GivenOutFrames::take(std::chrono::milliseconds quiet) {
    using Clock = std::chrono::steady_clock;
    uint64_t seen = subscriber.records();
    Clock::time_point since = Clock::now();
    // A record for another client restarts the quiet period too, so take() returns only once the
    // whole capture has paused.
    while (Clock::now() - since < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (subscriber.records() != seen) {
            seen = subscriber.records();
            since = Clock::now();
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Bytes> taken;
    // The swap empties the list, so the next call starts with later frames.
    taken.swap(given);
    return taken;
}
