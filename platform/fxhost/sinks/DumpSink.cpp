/*
 * Writes one line of text per frame to a file: the bins in hex, then the records that the frame's
 * applier holds. open() reports a path that cannot be written, and the stream stays open between
 * calls to show().
 */
#include "platform/fxhost/sinks/DumpSink.h"

#include <cstdio>

#include "platform/fxhost/Palette.h"

namespace fxhost {

const SinkKind kDumpSink = {&DumpSink::make};

std::unique_ptr<FrameSink> DumpSink::make(const FxHostOptions& options) {
    if (options.dump.empty()) {
        return nullptr;
    }
    return std::make_unique<DumpSink>(options.dump);
}

DumpSink::DumpSink(const std::string& file) : path(file) {}

bool DumpSink::open(const HostRun& /*run*/, std::string& error) {
    file.open(path);
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool DumpSink::show(const HostFrame& frame, std::string& /*error*/) {
    // Two hex digits and the closing null take three of these bytes.
    char hex[4];
    file << "frame " << frame.number << " bins ";
    for (const uint8_t bin : frame.bins) {
        std::snprintf(hex, sizeof hex, "%02x", bin);
        file << hex;
    }
    // The count also bounds the loop below, so a frame without records ends its line at "count 0".
    file << " count " << frame.records;
    for (int j = 0; j < frame.records; ++j) {
        const PanelOutput_t& r = frame.applier->record(j);
        file << " " << r.panelId << "=";
        if (FrameApplier::isIdOnly(r)) {
            file << "-";
        } else {
            // substr(1) drops the leading character of the formatted colour and keeps the digits.
            file << formatColour(RGB_t{r.red, r.green, r.blue}).substr(1) << "/" << r.transTime;
        }
    }
    file << "\n";
    return true;
}

}  // namespace fxhost
