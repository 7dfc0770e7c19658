/*
 * Turns raw bytes from a descriptor into mono float samples. read() sleeps in poll, takes in a
 * chunk and passes it to feed(), which joins it to the bytes kept in `partial`, decodes each whole
 * frame and averages its channels. What is left of a split frame stays in `partial` for the next
 * call, so feed() and read() share one position in the input.
 */
#include "platform/fxhost/PcmStream.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace fxhost {

namespace {

struct FormatName {
    const char* name;
    PcmStream::Format format;
};

// The first name of each format is the one formatName() gives.
const FormatName kFormatNames[] = {
    {"u8", PcmStream::Format::U8},           {"s16le", PcmStream::Format::S16LE},
    {"s16be", PcmStream::Format::S16BE},     {"s32le", PcmStream::Format::S32LE},
    {"f32le", PcmStream::Format::F32LE},     {"floatle", PcmStream::Format::F32LE},
    {"float32le", PcmStream::Format::F32LE},
};

}  // namespace

// Lower-cases the name and drops its underscores before the look-up, so "S16_LE" is compared as
// "s16le". An unknown name leaves `format` untouched.
bool PcmStream::parseFormat(const std::string& name, Format& format) {
    std::string key;
    for (char c : name) {
        if (c != '_') {
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    for (const FormatName& known : kFormatNames) {
        if (key == known.name) {
            format = known.format;
            return true;
        }
    }
    return false;
}

std::string PcmStream::formatName(Format format) {
    for (const FormatName& known : kFormatNames) {
        if (known.format == format) {
            return known.name;
        }
    }
    return "?";
}

int PcmStream::bytesPerSample(Format format) {
    switch (format) {
        case Format::U8:
            return 1;
        case Format::S16LE:
        case Format::S16BE:
            return 2;
        case Format::S32LE:
        case Format::F32LE:
            return 4;
    }
    return 1;
}

// At least one channel is assumed, which keeps `frameBytes` above zero for the divisions in
// feed(). `frameBytes` uses the member `channels`, already raised to 1, because that is declared
// before it.
PcmStream::PcmStream(int inputFd, Format sampleFormat, int channelCount)
    : fd(inputFd),
      format(sampleFormat),
      channels(std::max(1, channelCount)),
      frameBytes(static_cast<size_t>(bytesPerSample(sampleFormat)) * channels) {}

float PcmStream::decode(const uint8_t* s) const {
    switch (format) {
        case Format::U8:
            // Unsigned samples have their zero at 128: 0 gives -1, 128 gives 0 and 255 gives about
            // 0.992.
            return (static_cast<int>(s[0]) - 128) / 128.0f;
        case Format::S16LE:
            // The cast to 16 bits brings the sign back: bytes 00 80 make 0x8000, which becomes
            // -32768 and so -1.
            return static_cast<int16_t>(s[0] | s[1] << 8) / 32768.0f;
        case Format::S16BE:
            return static_cast<int16_t>(s[1] | s[0] << 8) / 32768.0f;
        case Format::S32LE: {
            const uint32_t bits = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
                                  static_cast<uint32_t>(s[2]) << 16 |
                                  static_cast<uint32_t>(s[3]) << 24;
            return static_cast<float>(static_cast<int32_t>(bits) / 2147483648.0);
        }
        case Format::F32LE: {
            const uint32_t bits = static_cast<uint32_t>(s[0]) | static_cast<uint32_t>(s[1]) << 8 |
                                  static_cast<uint32_t>(s[2]) << 16 |
                                  static_cast<uint32_t>(s[3]) << 24;
            float value;
            // Copies the bit pattern as it is; the value is not clamped, so an input beyond -1 ..
            // 1 stays beyond it.
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
    }
    return 0.0f;
}

size_t PcmStream::feed(const uint8_t* bytes, size_t length, std::vector<float>& out) {
    const size_t bytesPerSample = frameBytes / channels;
    partial.insert(partial.end(), bytes, bytes + length);
    // With 16-bit stereo a frame is 4 bytes, so 6 bytes give one sample and 2 bytes wait in
    // `partial`.
    const size_t whole = partial.size() / frameBytes;
    for (size_t f = 0; f < whole; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) {
            sum += decode(&partial[f * frameBytes + c * bytesPerSample]);
        }
        out.push_back(sum / channels);
    }
    partial.erase(partial.begin(), partial.begin() + whole * frameBytes);
    samples += whole;
    return whole;
}

PcmStream::Result PcmStream::read(size_t count, std::vector<float>& out, int stopFd) {
    size_t got = 0;
    while (got < count) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::Error;
        }
        // Looked at before the input, so a stop wins when both are ready.
        if (stopFd >= 0 && fds[1].revents != 0) {
            return Result::Stopped;
        }
        // Never more than the frames asked for, so nothing is left over
        // beyond a split frame.
        chunk.resize((count - got) * frameBytes - partial.size());
        // `partial` is shorter than a frame here, so the size asked for is above zero and a result
        // of 0 means the end of the input. For 100 frames of 4 bytes with 1 byte kept, it asks for
        // 399.
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return Result::Error;
        }
        if (n == 0) {
            return Result::End;
        }
        got += feed(chunk.data(), static_cast<size_t>(n), out);
    }
    return Result::Samples;
}

// Counts the bytes kept in `partial` too, as they belong to the next frame. A descriptor that
// cannot tell how much is waiting counts as not behind.
bool PcmStream::holds(size_t count) const {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) {
        return false;
    }
    return static_cast<size_t>(waiting) + partial.size() >= count * frameBytes;
}

}  // namespace fxhost
