#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "platform/fxhost/FrameSink.h"

namespace fxhost {

// --dump FILE: every frame's bins and records as a line of text,
//   frame N bins HEX64 count C ID=RRGGBB/TRANS ID=- ...
// ("-" for a record that carries only an id).
class DumpSink : public FrameSink {
  public:
    static std::unique_ptr<FrameSink> make(const FxHostOptions& options);
    explicit DumpSink(const std::string& path);

    bool open(const HostRun& run, std::string& error) override;
    bool show(const HostFrame& frame, std::string& error) override;

  private:
    std::string path;
    std::ofstream file;
};

extern const SinkKind kDumpSink;

}  // namespace fxhost
