#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

// Raw PCM arriving on a descriptor (usually standard input, fed by a
// recorder), read as mono samples in -1 .. 1 with the channels averaged.
// Interleaved frames of `channels` samples in one of the formats below;
// a frame split across reads is put back together.
class PcmStream {
  public:
    enum class Format { U8, S16LE, S16BE, S32LE, F32LE };
    enum class Result { Samples, End, Stopped, Error };

    // Format names: u8, s16le, s16be, s32le, f32le, in any case, with or
    // without underscores (so the recorders' S16_LE and FLOAT_LE work too).
    static bool parseFormat(const std::string& name, Format& format);
    static std::string formatName(Format format);
    static int bytesPerSample(Format format);

    PcmStream(int fd, Format format, int channels);

    // Waits until `count` mono samples have come and appends them to `out`.
    // End: the input ended first (a last part short of `count` is dropped);
    // Stopped: `stopFd` (when not -1) became readable first; Error: a read
    // failed.
    Result read(size_t count, std::vector<float>& out, int stopFd);

    // Takes `length` bytes as they came from the input: the frames they
    // complete become mono samples appended to `out` (their number is
    // returned), and the start of a frame not yet whole waits for the rest.
    size_t feed(const uint8_t* bytes, size_t length, std::vector<float>& out);

    // True when at least `count` more mono samples have already come and
    // wait to be read: the reader is behind the input.
    bool holds(size_t count) const;

    // Mono samples read so far.
    uint64_t samplesRead() const { return samples; }

  private:
    float decode(const uint8_t* sample) const;

    int fd;
    Format format;
    int channels;
    size_t frameBytes;
    // Bytes of a frame that has not come whole yet.
    std::vector<uint8_t> partial;
    // What one read brought.
    std::vector<uint8_t> chunk;
    uint64_t samples = 0;
};

}  // namespace fxhost
