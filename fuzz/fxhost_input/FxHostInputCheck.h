#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Runs one input through what the effect host stand-in reads from outside:
// a layout file's text, or raw PCM as it comes on standard input.
//
// Layout rules: a layout that is refused says why and is left empty; one
// that is taken has panels, each with a shape of finite corners and an id
// of its own, slices (when the file lists them) that name only its panels,
// and colours within 0..255; cut into columns by the host, every panel lands in exactly
// one slice.
// PCM rules: whole frames become one mono sample each, the start of a frame
// waits for its rest, and the bytes split anyhow give the same samples as
// fed whole; samples of the integer formats lie within -1 .. 1.
//
// Input format: [what u8] then
//   what bit 0 clear: the rest is the layout file's text;
//   what bit 0 set: PCM, in format (what >> 1) modulo 5 (u8, s16le, s16be,
//     s32le, f32le) with [channels u8, modulo 8, plus 1], then records of
//     [length u8][length bytes], each what one read brought (the last record
//     may be short).
class FxHostInputCheck {
  public:
    static constexpr int kFormats = 5;

    static std::vector<uint8_t> layoutInput(const std::string& text);
    // `format` is 0 .. 4 in the order above; `bytes` are split into reads of
    // at most `readSize` bytes.
    static std::vector<uint8_t> pcmInput(int format, int channels,
                                         const std::vector<uint8_t>& bytes, size_t readSize);

    // An empty string when every rule held; else what went wrong.
    static std::string run(const uint8_t* data, size_t size);
};
