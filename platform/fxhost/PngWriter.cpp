/*
 * Writes a canvas to a file through libpng's simplified API, closing the file on every way out.
 */
#include "platform/fxhost/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace fxhost {

bool writePng(const Canvas& canvas, const std::string& path, std::string& error) {
    if (canvas.width() <= 0 || canvas.height() <= 0) {
        error = "nothing to draw into " + path;
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(canvas.width());
    image.height = static_cast<png_uint_32>(canvas.height());
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows follow each other without gaps, starting at row
    // 0.
    if (png_image_write_to_stdio(&image, file.get(), 0, canvas.row(0), 0, nullptr) == 0) {
        error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    // Brings out write errors still hidden in the buffer, such as a full disk; the result of
    // fclose is not looked at.
    if (std::fflush(file.get()) != 0) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace fxhost
