/*
 * Writes canvases through giflib as the frames of one looping animation. Opening writes the header
 * and the loop extension, each added frame brings its own colour map, and closing writes the end
 * of the file. The open giflib handle in `gif` marks the state: it is set once the header is
 * complete and cleared on close. A colour map holds 256 entries, so a frame with more colours
 * falls back to a fixed cube.
 */
#include "platform/fxhost/GifWriter.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace fxhost {

namespace {

// Packs the components without overlap, so two colours never share a key: red 1, green 2, blue 3
// gives 0x010203.
uint32_t keyOf(const Canvas::Pixel& p) {
    return (uint32_t{p.red} << 16) | (uint32_t{p.green} << 8) | p.blue;
}

// Nearest of six levels, 0 to 5, that stand 51 apart; the 127 makes the division round. 25 gives
// 252 / 255 = 0, 26 gives 257 / 255 = 1, and 255 gives 5.
int cubeLevel(uint8_t component) {
    return (component * 5 + 127) / 255;
}

std::string gifError(int code) {
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "unknown GIF error";
}

}  // namespace

// A destructor cannot report a failure, so a caller who needs to know that the file was finished
// calls close() first.
GifWriter::~GifWriter() {
    std::string ignored;
    close(ignored);
}

bool GifWriter::open(const std::string& file, int frameWidth, int frameHeight, std::string& error) {
    // Finishes an earlier file while `path` still names it.
    close(error);
    // GIF stores sizes in 16 bits.
    if (frameWidth <= 0 || frameHeight <= 0 || frameWidth > 65535 || frameHeight > 65535) {
        error = "GIF frames must be 1 to 65535 pixels wide and high";
        return false;
    }
    // Opened here rather than by the GIF library, which makes its files for
    // their owner alone: an animation is made like the contact sheet's PNG,
    // readable as the umask allows.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    int code = 0;
    GifFileType* handle = EGifOpenFileHandle(fd, &code);
    if (handle == nullptr) {
        ::close(fd);
        error = "cannot write " + file + ": " + gifError(code);
        return false;
    }
    // Must come before the screen descriptor, which writes the version; extensions need GIF89.
    EGifSetGifVersion(handle, true);
    if (EGifPutScreenDesc(handle, frameWidth, frameHeight, 8, 0, nullptr) == GIF_ERROR) {
        error = "cannot write " + file + ": " + gifError(handle->Error);
        EGifCloseFile(handle, &code);
        return false;
    }
    // Loop for ever.
    static unsigned char application[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static unsigned char loop[] = {1, 0, 0};
    if (EGifPutExtensionLeader(handle, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(handle, sizeof application, application) == GIF_ERROR ||
        EGifPutExtensionBlock(handle, sizeof loop, loop) == GIF_ERROR ||
        EGifPutExtensionTrailer(handle) == GIF_ERROR) {
        error = "cannot write " + file + ": " + gifError(handle->Error);
        EGifCloseFile(handle, &code);
        return false;
    }
    // Set last, so that after a failed open() the writer still counts as not open.
    gif = handle;
    width = frameWidth;
    height = frameHeight;
    path = file;
    return true;
}

bool GifWriter::addFrame(const Canvas& frame, int delayCentiseconds, std::string& error) {
    GifFileType* handle = static_cast<GifFileType*>(gif);
    if (handle == nullptr) {
        error = "GIF not open";
        return false;
    }
    if (frame.width() != width || frame.height() != height) {
        error = "GIF frame size differs from the first frame";
        return false;
    }
    std::unordered_map<uint32_t, int> indexOf;
    std::vector<GifColorType> colours;
    bool exact = true;
    for (int y = 0; y < height && exact; ++y) {
        for (int x = 0; x < width; ++x) {
            const Canvas::Pixel& p = frame.at(x, y);
            // Colours are numbered in order of first appearance; emplace leaves a known colour's
            // index alone.
            if (indexOf.emplace(keyOf(p), static_cast<int>(colours.size())).second) {
                // The 257th colour ends the search. Its map entry is never used, since inexact
                // frames compute their indices.
                if (colours.size() == 256) {
                    exact = false;
                    break;
                }
                colours.push_back(GifColorType{p.red, p.green, p.blue});
            }
        }
    }
    if (!exact) {
        // 216 colours with blue running fastest, so level (r, g, b) sits at 36r + 6g + b, the
        // index computed for the pixels below.
        colours.clear();
        for (int r = 0; r < 6; ++r) {
            for (int g = 0; g < 6; ++g) {
                for (int b = 0; b < 6; ++b) {
                    colours.push_back(GifColorType{static_cast<GifByteType>(r * 51),
                                                   static_cast<GifByteType>(g * 51),
                                                   static_cast<GifByteType>(b * 51)});
                }
            }
        }
    }
    // A colour map's size must be a power of two.
    size_t mapSize = 2;
    // 5 colours need a map of 8, the cube's 216 one of 256; the added black entries are not used
    // by any pixel.
    while (mapSize < colours.size()) {
        mapSize *= 2;
    }
    colours.resize(mapSize, GifColorType{0, 0, 0});
    ColorMapObject* map = GifMakeMapObject(static_cast<int>(mapSize), colours.data());
    if (map == nullptr) {
        error = "out of memory for a GIF colour map";
        return false;
    }
    GraphicsControlBlock control{};
    control.DisposalMode = DISPOSE_DO_NOT;
    control.DelayTime = std::max(1, delayCentiseconds);
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    const size_t extensionLength = EGifGCBToExtension(&control, extension);
    // The graphics control extension applies to the image after it, so it goes first.
    bool ok = EGifPutExtension(handle, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extensionLength),
                               extension) != GIF_ERROR &&
              EGifPutImageDesc(handle, 0, 0, width, height, false, map) != GIF_ERROR;
    // Freed whether or not the writes succeeded; giflib keeps its own copy for the image.
    GifFreeMapObject(map);
    std::vector<GifPixelType> line(static_cast<size_t>(width));
    for (int y = 0; ok && y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Canvas::Pixel& p = frame.at(x, y);
            // In the cube, (255, 128, 0) has levels 5, 3, 0 and so index 198, which shows as (255,
            // 153, 0).
            line[x] = static_cast<GifPixelType>(
                exact ? indexOf[keyOf(p)]
                      : cubeLevel(p.red) * 36 + cubeLevel(p.green) * 6 + cubeLevel(p.blue));
        }
        ok = EGifPutLine(handle, line.data(), width) != GIF_ERROR;
    }
    if (!ok) {
        error = "cannot write " + path + ": " + gifError(handle->Error);
        return false;
    }
    return true;
}

bool GifWriter::close(std::string& error) {
    GifFileType* handle = static_cast<GifFileType*>(gif);
    // Cleared first, so that a second close() does nothing and returns true.
    gif = nullptr;
    if (handle == nullptr) {
        return true;
    }
    int code = 0;
    if (EGifCloseFile(handle, &code) == GIF_ERROR) {
        // The reason is taken from `code`, because the handle must not be read after
        // EGifCloseFile.
        error = "cannot finish " + path + ": " + gifError(code);
        return false;
    }
    return true;
}

}  // namespace fxhost
