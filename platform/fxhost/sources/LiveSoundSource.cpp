/*
 * Feeds a run from a sound server source. start() opens the capture, and each take() reads the
 * samples its frame still lacks into the shared LiveSamples buffer, then turns the latest block
 * into bins. listChoices() stands apart from a run and only prints what can be captured.
 */
#include "platform/fxhost/sources/LiveSoundSource.h"

#include <cstdio>
#include <vector>

namespace fxhost {

const SourceKind kLiveSoundSource = {&LiveSoundSource::make, &LiveSoundSource::listChoices};

std::unique_ptr<BinsSource> LiveSoundSource::make(const FxHostOptions& options) {
    if (!options.capturing()) {
        return nullptr;
    }
    return std::make_unique<LiveSoundSource>(options);
}

int LiveSoundSource::listChoices(std::ostream& out, std::ostream& err) {
    std::vector<PulseCapture::Source> sources;
    std::string defaultSource;
    std::string error;
    // The result is an exit status in style: 1 with the reason on the error stream, 0 after a
    // list.
    if (!PulseCapture::listSources(sources, defaultSource, error)) {
        err << "fxhost: " << error << "\n";
        return 1;
    }
    out << "sources (* the default), for --audio pulse:SOURCE:\n";
    for (const PulseCapture::Source& source : sources) {
        out << (source.name == defaultSource ? "* " : "  ") << source.name << "  "
            << source.description << "\n";
    }
    return 0;
}

LiveSoundSource::LiveSoundSource(const FxHostOptions& options)
    : wanted(options.pulseSource()),
      framesPerSecond(options.framesPerSecond),
      framesGiven(options.frames),
      samples(kSampleRate, options.framesPerSecond) {}

bool LiveSoundSource::start(std::ostream& out, std::string& error) {
    if (!capture.open(wanted, kSampleRate, error)) {
        return false;
    }
    out << "live sound: " << name() << "\n";
    return true;
}

BinsSource::Take LiveSoundSource::take(long frame, uint8_t bins[kBins], int stopFd,
                                       std::string& /*error*/) {
    // The amount is worked out from what has been read so far, so a frame asks only for its own
    // remainder.
    const PulseCapture::Result result =
        capture.read(samples.due(frame, capture.samplesRead()), samples.latest(), stopFd);
    if (result == PulseCapture::Result::Stopped) {
        return Take::Stopped;
    }
    // Set afresh by each completed read, so the mark clears once sound is back. A missing signal
    // still yields a frame and does not end the run.
    gone = result == PulseCapture::Result::NoSignal;
    samples.analyze(bins);
    return Take::Frame;
}

bool LiveSoundSource::behind(long frame) const {
    // Asks about frame + 1: the run is behind when the capture already holds everything the next
    // frame needs.
    return capture.holds(samples.due(frame + 1, capture.samplesRead()));
}

std::string LiveSoundSource::closingLine(long framesRun, const std::string& ended) const {
    // snprintf cuts a line longer than 319 characters, as a long source name could make it. The
    // time comes from the frames run: 90 at 30 per second read 3.00 s.
    char line[320];
    std::snprintf(line, sizeof line, "live input: %.2f s from %s, %d Hz; ended %s",
                  static_cast<double>(framesRun) / framesPerSecond, name().c_str(), kSampleRate,
                  ended.c_str());
    return line;
}

}  // namespace fxhost
