/*
 * Sends raw bytes through real pipes into PcmStream and checks the mono samples, the count and the
 * result that come back. Bytes are mostly written before the read, which works in one thread
 * because they are few enough to fit in the pipe. Two tests need a second thread: one to split a
 * frame between reads, one to end a wait by the stop descriptor, the last argument of read().
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fxhost/PcmStream.h"

namespace {

using fxhost::PcmStream;

// Both ends of a pipe, closed when the test is done with them.
struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriteEnd();
        close(fds[0]);
    }
    void write(const std::vector<uint8_t>& bytes) {
        // A short write counts as a failure. The assertion leaves this method alone, not the test
        // that called it.
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriteEnd() {
        if (fds[1] >= 0) {
            close(fds[1]);
            // Marks the end as closed, so that the destructor's call does not close the number
            // again after it may have been given to another file.
            fds[1] = -1;
        }
    }
    int readEnd() const { return fds[0]; }
    int fds[2] = {-1, -1};
};

// Low byte first whatever the host's order: 0.25f has the bits 0x3E800000 and gives 00 00 80 3E.
std::vector<uint8_t> floatBytes(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

TEST(PcmStreamTest, NamesFormatsAsTheRecordersDo) {
    struct Case {
        const char* name;
        bool known;
        PcmStream::Format format;
    };
    const Case cases[] = {
        {"s16le", true, PcmStream::Format::S16LE},
        {"S16_LE", true, PcmStream::Format::S16LE},
        {"S16_BE", true, PcmStream::Format::S16BE},
        {"U8", true, PcmStream::Format::U8},
        {"s32le", true, PcmStream::Format::S32LE},
        {"FLOAT_LE", true, PcmStream::Format::F32LE},
        {"float32le", true, PcmStream::Format::F32LE},
        {"s24le", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        PcmStream::Format format = PcmStream::Format::U8;
        EXPECT_EQ(PcmStream::parseFormat(c.name, format), c.known) << c.name;
        // A refused name has no format to compare; the {} in its row is a filler.
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.name;
        }
    }
    EXPECT_EQ(PcmStream::formatName(PcmStream::Format::F32LE), "f32le");
}

TEST(PcmStreamTest, DecodesEachFormatToMonoFullScale) {
    struct Case {
        const char* name;
        PcmStream::Format format;
        int channels;
        std::vector<uint8_t> bytes;
        std::vector<float> samples;
    };
    std::vector<uint8_t> floats = floatBytes(0.25f);
    const std::vector<uint8_t> negative = floatBytes(-0.75f);
    floats.insert(floats.end(), negative.begin(), negative.end());
    // Silence in u8 is 0x80, so 0xff is 127/128 and just misses 1. For s16le the bytes 00 80 are
    // -32768, divided by 32768 is -1. These values are exact in a float, so the samples can be
    // compared for equality.
    const Case cases[] = {
        {"u8", PcmStream::Format::U8, 1, {0x00, 0x80, 0xff}, {-1.0f, 0.0f, 127.0f / 128}},
        {"s16le",
         PcmStream::Format::S16LE,
         1,
         {0x00, 0x80, 0xff, 0x7f, 0x00, 0x40},
         {-1.0f, 32767.0f / 32768, 0.5f}},
        {"s16be", PcmStream::Format::S16BE, 1, {0x80, 0x00, 0x40, 0x00}, {-1.0f, 0.5f}},
        {"s32le", PcmStream::Format::S32LE, 1, {0, 0, 0, 0x80, 0, 0, 0, 0x40}, {-1.0f, 0.5f}},
        {"f32le", PcmStream::Format::F32LE, 1, floats, {0.25f, -0.75f}},
        // Channels are averaged: (0.5 - 0.25) / 2, then both at -1.
        {"s16le stereo",
         PcmStream::Format::S16LE,
         2,
         {0x00, 0x40, 0x00, 0xe0, 0x00, 0x80, 0x00, 0x80},
         {0.125f, -1.0f}},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        pipe.write(c.bytes);
        PcmStream stream(pipe.readEnd(), c.format, c.channels);
        std::vector<float> got;
        // The write end is still open, so read() has to return as soon as it has the number asked
        // for, not wait for the end of input. Here -1 stands for no stop descriptor.
        ASSERT_EQ(stream.read(c.samples.size(), got, -1), PcmStream::Result::Samples) << c.name;
        EXPECT_EQ(got, c.samples) << c.name;
        // Counts mono samples, not bytes or channels: the 8 stereo bytes make 2.
        EXPECT_EQ(stream.samplesRead(), c.samples.size()) << c.name;
    }
}

TEST(PcmStreamTest, PutsAFrameSplitAcrossReadsBackTogether) {
    Pipe pipe;
    PcmStream stream(pipe.readEnd(), PcmStream::Format::S16LE, 2);
    std::thread writer([&pipe] {
        pipe.write({0x00, 0x40, 0x00});
        // Only once the reader has taken those three bytes does the rest
        // come, so the frame is split between two reads.
        int waiting = 1;
        while (waiting > 0) {
            // FIONREAD gives the number of bytes still unread in the pipe; zero means the reader
            // has them.
            ASSERT_EQ(ioctl(pipe.readEnd(), FIONREAD, &waiting), 0);
            std::this_thread::yield();
        }
        // The first byte completes the frame 0x4000, 0x4000, which is 0.5; the other four are a
        // frame of 0x2000, which is 0.25.
        pipe.write({0x40, 0x00, 0x20, 0x00, 0x20});
    });
    std::vector<float> got;
    // Not asserted: returning before the join would destroy a running thread and end the program.
    EXPECT_EQ(stream.read(2, got, -1), PcmStream::Result::Samples);
    writer.join();
    EXPECT_EQ(got, (std::vector<float>{0.5f, 0.25f}));
}

TEST(PcmStreamTest, EndsAtEndOfInputAndDropsAShortLastPart) {
    Pipe pipe;
    PcmStream stream(pipe.readEnd(), PcmStream::Format::S16LE, 1);
    // Two whole samples and one byte of a third.
    pipe.write({0x00, 0x40, 0x00, 0x20, 0x00});
    pipe.closeWriteEnd();
    std::vector<float> got;
    // Three were asked for, yet the two that came are still delivered along with End.
    EXPECT_EQ(stream.read(3, got, -1), PcmStream::Result::End);
    EXPECT_EQ(got, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(stream.samplesRead(), 2u);
    // The end is lasting: asking again gives End once more.
    EXPECT_EQ(stream.read(1, got, -1), PcmStream::Result::End);
}

TEST(PcmStreamTest, AStopEndsTheWaitAndWaitingInputIsSeen) {
    Pipe pipe;
    Pipe stop;
    PcmStream stream(pipe.readEnd(), PcmStream::Format::U8, 2);
    pipe.write(std::vector<uint8_t>(8, 0x80));
    // Eight bytes at two channels of one byte are 4 frames. Asking takes nothing out, as the read
    // below still gets them.
    EXPECT_TRUE(stream.holds(4));
    EXPECT_FALSE(stream.holds(5));

    std::vector<float> got;
    ASSERT_EQ(stream.read(4, got, stop.readEnd()), PcmStream::Result::Samples);
    EXPECT_FALSE(stream.holds(1));
    // Nothing more is coming; only the stop can end this wait.
    std::thread stopper([&stop] { stop.write({1}); });
    // It does not matter whether the stop is written before or during the wait, because the byte
    // stays in its pipe.
    EXPECT_EQ(stream.read(1, got, stop.readEnd()), PcmStream::Result::Stopped);
    stopper.join();
    // The stopped read leaves the earlier samples as they were.
    EXPECT_EQ(got.size(), 4u);
}

}  // namespace
