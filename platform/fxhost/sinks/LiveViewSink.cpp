/*
 * Serves the run to a web page: open() starts the server with the page's files and a set-up
 * message, and show() publishes a message for each frame. The panel count is kept from the layout
 * in open(), since a frame's message needs it and show() gets no layout.
 */
#include "platform/fxhost/sinks/LiveViewSink.h"

#include <algorithm>
#include <vector>

#include "platform/fxhost/EmbeddedFile.h"
#include "platform/fxhost/LiveMessages.h"

namespace fxhost {

static_assert(LiveMessages::kBins == BinsSource::kBins, "the live view shows a frame's bins");

const SinkKind kLiveViewSink = {&LiveViewSink::make};

std::unique_ptr<FrameSink> LiveViewSink::make(const FxHostOptions& options) {
    if (!options.serving()) {
        return nullptr;
    }
    return std::make_unique<LiveViewSink>(options.serveAddress, options.servePort);
}

LiveViewSink::LiveViewSink(const std::string& listenAddress, int listenPort)
    : address(listenAddress), port(listenPort) {}

bool LiveViewSink::open(const HostRun& run, std::string& error) {
    panels = run.layout.nPanels;
    const std::string setup =
        LiveMessages::setup(run.layout, run.layoutName, run.source, run.fps, run.palette,
                            run.binMapping, std::min(run.slices, LiveMessages::kBins));
    // The set-up message is handed over at the start, so it must be complete before this call.
    if (!server.start(address, port,
                      std::vector<EmbeddedFile>(kLivePage, kLivePage + kLivePage_count), setup,
                      error)) {
        return false;
    }
    run.out << "live view: " << server.url() << "\n";
    // Flushed so that the address can be seen while the run is still going.
    run.out.flush();
    // A warning goes to the error stream but does not fail open(): the server has started by then.
    if (!server.warning().empty()) {
        run.err << "fxhost: " << server.warning() << "\n";
    }
    return true;
}

bool LiveViewSink::show(const HostFrame& frame, std::string& /*error*/) {
    server.publish(
        LiveMessages::frame({static_cast<uint32_t>(frame.number), frame.time, frame.noSignal},
                            *frame.applier, panels, frame.bins));
    return true;
}

}  // namespace fxhost
