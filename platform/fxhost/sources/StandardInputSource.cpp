/*
 * Feeds a run from PCM samples piped to the process. Each take() reads what its frame still lacks
 * from the stream into the LiveSamples buffer and analyses the latest block. The stream's own
 * count of samples read sets both the size of the next read and the time in the closing line.
 */
#include "platform/fxhost/sources/StandardInputSource.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fxhost {

namespace {

PcmStream::Format formatOf(const std::string& name) {
    PcmStream::Format format = PcmStream::Format::S16LE;
    PcmStream::parseFormat(name, format);
    return format;
}

}  // namespace

const SourceKind kStandardInputSource = {&StandardInputSource::make, nullptr};

std::unique_ptr<BinsSource> StandardInputSource::make(const FxHostOptions& options) {
    if (!options.streaming()) {
        return nullptr;
    }
    return std::make_unique<StandardInputSource>(options);
}

// Members are initialised in the order the class declares them, so format and channels must stay
// declared before stream, which is built from them.
StandardInputSource::StandardInputSource(const FxHostOptions& options)
    : framesPerSecond(options.framesPerSecond),
      framesGiven(options.frames),
      channels(options.channels),
      format(formatOf(options.sampleFormat)),
      stream(STDIN_FILENO, format, channels),
      samples(options.rate, options.framesPerSecond) {}

BinsSource::Take StandardInputSource::take(long frame, uint8_t bins[kBins], int stopFd,
                                           std::string& error) {
    // Only Samples goes on to the analysis; the other results return with `bins` untouched.
    switch (stream.read(samples.due(frame, stream.samplesRead()), samples.latest(), stopFd)) {
        case PcmStream::Result::Stopped:
            return Take::Stopped;
        case PcmStream::Result::Error:
            // errno is read right after the failed read, as a later library call could overwrite
            // it.
            error = std::string("cannot read standard input: ") + std::strerror(errno);
            return Take::Failed;
        case PcmStream::Result::End:
            return Take::End;
        case PcmStream::Result::Samples:
            break;
    }
    samples.analyze(bins);
    return Take::Frame;
}

bool StandardInputSource::behind(long frame) const {
    // At 48000 Hz and 30 frames per second, 1600 samples have been read after frame 0, so the run
    // is behind once the stream holds the next 1600.
    return stream.holds(samples.due(frame + 1, stream.samplesRead()));
}

std::string StandardInputSource::closingLine(long /*framesRun*/, const std::string& ended) const {
    char line[320];
    // The count is on the same scale as the rate, as in due(), so it is not divided by the
    // channels: 96000 at 48000 Hz read 2.00 s.
    std::snprintf(line, sizeof line, "live input: %.2f s of %s, %d Hz, %d channel(s); ended %s",
                  static_cast<double>(stream.samplesRead()) / samples.rate(),
                  PcmStream::formatName(format).c_str(), samples.rate(), channels, ended.c_str());
    return line;
}

}  // namespace fxhost
