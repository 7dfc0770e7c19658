#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/CaptureSubscriber.h"

// The frames from the co-processor that the daemon gave out for one client,
// read from its capture as they come: those it forwarded, those that waited
// in the client's queue and those dropped at the queue's bound alike, so
// that how fast the client reads its socket does not count.
class GivenOutFrames {
  public:
    using Bytes = std::vector<uint8_t>;

    // Subscribes to the capture of the monitor socket at `path`, keeping
    // what is given out for the client named `client`; false with `error`
    // set when the daemon refuses.
    bool start(const std::string& path, const std::string& client, std::string* error);
    void stop() { subscriber.stop(); }

    // Waits until no record has come for `quiet`; the frames given out
    // since the last call.
    std::vector<Bytes> take(std::chrono::milliseconds quiet);

    // The records the monitor said it could not pass on.
    uint64_t recordsLost() const { return subscriber.lost(); }

  private:
    CaptureSubscriber subscriber;
    std::mutex mutex;
    std::vector<Bytes> given;
};
