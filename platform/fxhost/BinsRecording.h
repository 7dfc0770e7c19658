#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

// A recorded session: the 32 bins of every frame, as the plug-in got them,
// and the frame rate they came at. On file: one header line,
// "fxhost-bins 1 fps RATE\n", then 32 bytes per frame. A replay at the same
// rate feeds the plug-in exactly what the session fed it.
class BinsRecording {
  public:
    static constexpr int kBinsPerFrame = 32;

    // The header line a recording at `fps` frames per second starts with.
    static std::string header(double fps);

    // Reads a whole recording. A last frame cut short (a session killed while
    // it wrote) is left out and counted in trailingBytes().
    bool parse(const std::vector<uint8_t>& bytes, std::string& error);

    double fps() const { return rate; }
    long frames() const { return static_cast<long>(bins.size() / kBinsPerFrame); }
    const uint8_t* frame(long index) const { return bins.data() + index * kBinsPerFrame; }
    size_t trailingBytes() const { return trailing; }

  private:
    double rate = 0.0;
    std::vector<uint8_t> bins;
    size_t trailing = 0;
};

}  // namespace fxhost
