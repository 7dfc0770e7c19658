/*
 * Plays back the bins of a recording without analysing any sound. prepare() reads and parses the
 * whole file, and the frame rate, length and bins then all come from the parsed recording, so it
 * must succeed before the others are used.
 */
#include "platform/fxhost/sources/ReplaySource.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace fxhost {

static_assert(BinsRecording::kBinsPerFrame == BinsSource::kBins,
              "a recording keeps a frame's bins");

const SourceKind kReplaySource = {&ReplaySource::make, nullptr};

std::unique_ptr<BinsSource> ReplaySource::make(const FxHostOptions& options) {
    if (options.replay.empty()) {
        return nullptr;
    }
    return std::make_unique<ReplaySource>(options);
}

ReplaySource::ReplaySource(const FxHostOptions& options)
    : path(options.replay), framesGiven(options.frames) {}

bool ReplaySource::prepare(std::ostream& err, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes;
    if (file) {
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // A file that did not open and an empty one both leave `bytes` empty; is_open() tells them
    // apart, and the empty one goes on to parse().
    if (!file.is_open() || file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!recording.parse(bytes, error)) {
        error = path + ": " + error;
        return false;
    }
    // An incomplete last frame is only warned about, and the whole frames before it are still
    // replayed.
    if (recording.trailingBytes() > 0) {
        err << "fxhost: " << path << ": the last frame is cut short (" << recording.trailingBytes()
            << " of " << BinsRecording::kBinsPerFrame << " bytes); replaying the "
            << recording.frames() << " whole frame(s)\n";
    }
    return true;
}

long ReplaySource::frames() const {
    // A request can shorten the replay but not lengthen it: 500 frames asked of a 300-frame
    // recording give 300, which keeps frame numbers within it.
    return framesGiven >= 0 ? std::min(framesGiven, recording.frames()) : recording.frames();
}

BinsSource::Take ReplaySource::take(long frame, uint8_t bins[kBins], int /*stopFd*/,
                                    std::string& /*error*/) {
    // Copies exactly kBins bytes, which the assertion above ties to the size of a recorded frame.
    std::copy(recording.frame(frame), recording.frame(frame) + kBins, bins);
    return Take::Frame;
}

}  // namespace fxhost
