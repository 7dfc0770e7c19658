/*
 * Checks the recording format from both ends: files built from BinsRecording's own header plus raw
 * bin bytes must parse back to the same rate and frames, and text that is no valid header must be
 * refused with a fitting reason. A frame is one byte per bin, with nothing between frames.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fxhost/BinsRecording.h"

namespace {

using fxhost::BinsRecording;

std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(BinsRecordingTest, ReadsBackWhatWasRecordedAtItsExactRate) {
    // 1/3 has no short decimal form: the header must still give it back exactly.
    const double fps = 100.0 / 3.0;
    std::vector<uint8_t> file = bytesOf(BinsRecording::header(fps));
    for (int f = 0; f < 3; ++f) {
        for (int b = 0; b < BinsRecording::kBinsPerFrame; ++b) {
            // The extra 10 marks bin 0. Frame 0 starts with 10, frame 1 with 32 + 10 = 42, and
            // frame 2 ends with 2 * 32 + 31 = 95.
            file.push_back(static_cast<uint8_t>(f * 32 + b + (b == 0 ? 10 : 0)));
        }
    }
    BinsRecording recording;
    std::string error;
    ASSERT_TRUE(recording.parse(file, error)) << error;
    EXPECT_EQ(recording.fps(), fps);
    ASSERT_EQ(recording.frames(), 3);
    EXPECT_EQ(recording.frame(0)[0], 10);
    EXPECT_EQ(recording.frame(1)[0], 42);
    EXPECT_EQ(recording.frame(2)[31], 95);
    EXPECT_EQ(recording.trailingBytes(), 0u);
}

TEST(BinsRecordingTest, LeavesOutALastFrameCutShort) {
    std::vector<uint8_t> file = bytesOf(BinsRecording::header(30));
    // 37 bytes make one whole frame of 32 and 5 left over, which must be counted but not refused.
    file.insert(file.end(), 32 + 5, 0x7f);
    BinsRecording recording;
    std::string error;
    ASSERT_TRUE(recording.parse(file, error)) << error;
    EXPECT_EQ(recording.frames(), 1);
    EXPECT_EQ(recording.trailingBytes(), 5u);
}

TEST(BinsRecordingTest, RefusesWhatIsNotARecording) {
    struct Case {
        std::string bytes;
        const char* reason;
    };
    // The reasons separate a bad header from a bad rate. "nan" needs its own case because it reads
    // as a number and compares false with any limit. The last line has a numeric rate but is 80
    // characters long, and is refused as a whole.
    const Case cases[] = {
        {"", "not a recording"},
        {"fxhost-bins 1 fps 30", "not a recording"},  // no end of line
        {"RIFF....WAVEfmt \n", "not a recording"},
        {"fxhost-bins 2 fps 30\n", "not a recording"},
        {"fxhost-bins 1 fps \n", "frame rate '' is not"},
        {"fxhost-bins 1 fps 30x\n", "frame rate '30x' is not"},
        {"fxhost-bins 1 fps 0\n", "frame rate '0' is not"},
        {"fxhost-bins 1 fps nan\n", "frame rate 'nan' is not"},
        {"fxhost-bins 1 fps 30" + std::string(60, '0') + "\n", "not a recording"},
    };
    for (const Case& c : cases) {
        BinsRecording recording;
        std::string error;
        EXPECT_FALSE(recording.parse(bytesOf(c.bytes), error)) << c.bytes;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.bytes << ": " << error;
    }
}

}  // namespace
