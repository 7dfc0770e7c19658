/*
 * Renders a named test signal in prepare() and hands it to BufferedSource, so the run then treats
 * it like any other sound held in memory.
 */
#include "platform/fxhost/sources/SyntheticSource.h"

#include "platform/fxhost/SyntheticSignal.h"

namespace fxhost {

const SourceKind kSyntheticSource = {&SyntheticSource::make, nullptr};

std::unique_ptr<BinsSource> SyntheticSource::make(const FxHostOptions& options) {
    if (options.signal.empty()) {
        return nullptr;
    }
    return std::make_unique<SyntheticSource>(options);
}

SyntheticSource::SyntheticSource(const FxHostOptions& options)
    : BufferedSource(options), signalName(options.signal), seconds(options.seconds) {}

bool SyntheticSource::prepare(std::ostream& /*err*/, std::string& error) {
    SyntheticSignal signal;
    if (!signal.parse(signalName, error)) {
        return false;
    }
    // The sweep is given the length of the whole signal, and this must be set before render()
    // runs.
    signal.sweepSeconds = seconds;
    hold(signal.render(kSampleRate, seconds), kSampleRate);
    return true;
}

}  // namespace fxhost
