#pragma once

#include <string>

#include "platform/fxhost/Canvas.h"

namespace fxhost {

// Writes an animated GIF that loops for ever, one canvas per frame. A frame
// of at most 256 colours keeps them exactly; one with more is mapped onto a
// 6x6x6 colour cube.
class GifWriter {
  public:
    GifWriter() = default;
    ~GifWriter();
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    // Every frame must have the size given here; false with the reason in
    // `error`.
    bool open(const std::string& path, int width, int height, std::string& error);
    // `delayCentiseconds` is how long the frame stands.
    bool addFrame(const Canvas& frame, int delayCentiseconds, std::string& error);
    bool close(std::string& error);

  private:
    void* gif = nullptr;
    int width = 0;
    int height = 0;
    std::string path;
};

}  // namespace fxhost
