#pragma once

#include <memory>
#include <string>

#include "platform/fxhost/FrameSink.h"
#include "platform/fxhost/LiveServer.h"

namespace fxhost {

// --serve [ADDRESS:]PORT: the live view, a page in a web browser
// (LiveServer) that gets the set-up, then every frame (LiveMessages). A run
// watched there goes in real time.
class LiveViewSink : public FrameSink {
  public:
    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    LiveViewSink(const std::string& address, int port);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;
    bool watchedLive() const override { return true; }

  private:
    std::string address;
    int port;
    int panels = 0;
    LiveServer server;
};

extern const SinkKind kLiveViewSink;

}  // namespace fxhost
