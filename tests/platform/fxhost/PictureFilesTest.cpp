/*
 * Writes small canvases to PNG and GIF files in a scratch directory, then decodes them with libpng
 * and giflib themselves, so that the writers are not checked by their own code. The fixture makes
 * a new directory for each test and clears away the two file names the tests use. A GIF is opened,
 * given its frames and closed before it is read back.
 */
#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fxhost/Canvas.h"
#include "platform/fxhost/GifWriter.h"
#include "platform/fxhost/PngWriter.h"

namespace {

// The mask 07777 drops the file type bits. A file that cannot be examined gives 0, which fails a
// comparison with 0644.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PictureFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/fxhost-pictures-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        unlink((dir + "/a.png").c_str());
        unlink((dir + "/a.gif").c_str());
        // rmdir removes only an empty directory, so a test that writes under another file name
        // must have it unlinked here too.
        rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(PictureFilesTest, PngReadsBackPixelForPixel) {
    fxhost::Canvas canvas(7, 5, fxhost::Canvas::Pixel{1, 2, 3});
    canvas.fillRect(2, 1, 1, 1, fxhost::Canvas::Pixel{250, 128, 0});
    std::string error;
    ASSERT_TRUE(fxhost::writePng(canvas, dir + "/a.png", error)) << error;

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (dir + "/a.png").c_str()), 0) << image.message;
    // Set between the two read calls: PNG_IMAGE_SIZE depends on the format, here 7 * 5 * 3 = 105
    // bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0)
        << image.message;
    EXPECT_EQ(image.width, 7u);
    EXPECT_EQ(image.height, 5u);
    // Row 1, column 2, three bytes a pixel: (7 + 2) * 3 = 27.
    const size_t at = (1 * 7 + 2) * 3;
    EXPECT_EQ(pixels[at], 250);
    EXPECT_EQ(pixels[at + 1], 128);
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(pixels[2], 3);

    EXPECT_FALSE(fxhost::writePng(canvas, "/nonexistent/dir/a.png", error));
}

TEST_F(PictureFilesTest, GifHoldsEveryFrameWithItsColours) {
    std::string error;
    fxhost::GifWriter gif;
    ASSERT_TRUE(gif.open(dir + "/a.gif", 20, 20, error)) << error;
    fxhost::Canvas plain(20, 20, fxhost::Canvas::Pixel{10, 20, 30});
    ASSERT_TRUE(gif.addFrame(plain, 4, error)) << error;
    // 400 different colours: mapped onto the colour cube.
    fxhost::Canvas busy(20, 20, fxhost::Canvas::Pixel{0, 0, 0});
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            busy.fillRect(x, y, 1, 1,
                          fxhost::Canvas::Pixel{static_cast<uint8_t>(x * 12),
                                                static_cast<uint8_t>(y * 12), 255});
        }
    }
    ASSERT_TRUE(gif.addFrame(busy, 3, error)) << error;
    ASSERT_TRUE(gif.addFrame(plain, 3, error)) << error;
    fxhost::Canvas wrongSize(10, 20, fxhost::Canvas::Pixel{0, 0, 0});
    // A frame of another size is refused without spoiling the file: close still succeeds and the
    // count below stays at 3.
    EXPECT_FALSE(gif.addFrame(wrongSize, 3, error));
    ASSERT_TRUE(gif.close(error)) << error;

    int code = 0;
    GifFileType* file = DGifOpenFileName((dir + "/a.gif").c_str(), &code);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(DGifSlurp(file), GIF_OK);
    EXPECT_EQ(file->ImageCount, 3);
    EXPECT_EQ(file->SWidth, 20);
    const SavedImage& first = file->SavedImages[0];
    const ColorMapObject* map = first.ImageDesc.ColorMap;
    ASSERT_NE(map, nullptr);
    // RasterBits holds palette indices, not colours, so each pixel is looked up in its frame's own
    // map.
    const GifColorType& colour = map->Colors[first.RasterBits[0]];
    EXPECT_EQ(colour.Red, 10);
    EXPECT_EQ(colour.Green, 20);
    EXPECT_EQ(colour.Blue, 30);
    GraphicsControlBlock control{};
    // Index 1 is the busy frame, added with delay 3 where the first had 4.
    ASSERT_EQ(DGifSavedExtensionToGCB(file, 1, &control), GIF_OK);
    EXPECT_EQ(control.DelayTime, 3);
    // The busy frame's top-left pixel (0, 0, 255) is in the cube exactly.
    const SavedImage& second = file->SavedImages[1];
    const GifColorType& cube = second.ImageDesc.ColorMap->Colors[second.RasterBits[0]];
    EXPECT_EQ(cube.Red, 0);
    EXPECT_EQ(cube.Blue, 255);
    DGifCloseFile(file, &code);
}

}  // namespace

// Both kinds of picture are made alike, as readable as the umask allows.
TEST_F(PictureFilesTest, GifAndPngAreMadeWithTheSameMode) {
    const mode_t before = umask(022);
    std::string error;
    fxhost::Canvas canvas(4, 4, fxhost::Canvas::Pixel{1, 2, 3});
    const bool pngWritten = fxhost::writePng(canvas, dir + "/a.png", error);
    fxhost::GifWriter gif;
    const bool gifWritten =
        gif.open(dir + "/a.gif", 4, 4, error) && gif.addFrame(canvas, 4, error) && gif.close(error);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(before);
    ASSERT_TRUE(pngWritten && gifWritten) << error;
    EXPECT_EQ(0644u, modeOf(dir + "/a.png"));
    EXPECT_EQ(0644u, modeOf(dir + "/a.gif"));
}
