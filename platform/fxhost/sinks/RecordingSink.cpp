/*
 * Saves the bins of a run to a binary file, a header with the frame rate first and then the raw
 * bytes of each frame. Write errors are not reported by takeBins(), which returns nothing, but by
 * finish().
 */
#include "platform/fxhost/sinks/RecordingSink.h"

#include "platform/fxhost/BinsRecording.h"

namespace fxhost {

static_assert(BinsRecording::kBinsPerFrame == BinsSource::kBins,
              "a recording keeps a frame's bins");

const SinkKind kRecordingSink = {&RecordingSink::make};

std::unique_ptr<FrameSink> RecordingSink::make(const FxHostOptions& options) {
    if (options.record.empty()) {
        return nullptr;
    }
    return std::make_unique<RecordingSink>(options.record);
}

RecordingSink::RecordingSink(const std::string& file) : path(file) {}

bool RecordingSink::open(const HostRun& run, std::string& error) {
    file.open(path, std::ios::binary);
    file << BinsRecording::header(run.fps);
    // One test after the header covers both a failed open and a failed first write.
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

void RecordingSink::takeBins(const HostFrame& frame) {
    // frame.bins is an array, so sizeof gives all its bytes; for a pointer it would give the
    // pointer's size.
    file.write(reinterpret_cast<const char*>(frame.bins), sizeof frame.bins);
    file.flush();
}

bool RecordingSink::finish(long framesRun, std::ostream& out, std::string& error) {
    // A stream stays failed once a write fails, so this catches an error from an earlier frame
    // too.
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    out << "recording: " << path << " (" << framesRun << " frame(s))\n";
    return true;
}

}  // namespace fxhost
