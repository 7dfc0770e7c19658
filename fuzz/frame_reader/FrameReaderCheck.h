#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/TypeSet.h"

// Runs one input through the frame reader and checks the rules every run
// must keep, whatever the bytes and their timing. Shared by the fuzzer's
// entry point and the corpus replay test, so an input that once broke a rule
// keeps being checked in every build.
//
// Input format: records of
//   [length u8][gap u16 big-endian, in units of 4 µs][length bytes]
// each a chunk of the line's bytes that came in `gap` after the previous
// chunk (the last record may be short: it takes the bytes that are there).
// Gaps reach 262 ms, so both sides of the 100 ms inter-byte timeout occur.
//
// Two checks. The line itself, to a reader that knows no types and to one
// that knows the daemon's: the feeder's rules (FrameFeeder.h), and the bytes
// between two silences give the same events fed as they came, whole, and a
// byte at a time one timeout apart. Then one fault: the line's bytes make a
// gapless stream of valid frames, no two bytes of which read as a type taken
// but at the start of a frame (which bytes say what: see streamOf() in
// FrameReaderCheck.cpp); one byte of it is dropped, one inserted or one bit
// flipped where they say, and the stream is fed in the input's chunks. Every
// frame before the one hit arrives whole, and every frame from the second
// after it on, unless it lies under a frame the reader gave out that the
// stream does not have (bytes the fault made read as a frame of a type
// taken).
class FrameReaderCheck {
  public:
    // The reader's timeout here: the link's.
    static constexpr uint32_t kTimeoutMs = 100;
    static constexpr uint32_t kGapUnitMicros = 4;
    static constexpr size_t kMaxChunk = 255;

    // Appends records for `bytes` (split into chunks of at most kMaxChunk)
    // to `input`; the first record has the gap `gapMicros` (rounded down to
    // a whole unit, at most 65535 units), the others none.
    static void appendChunks(std::vector<uint8_t>* input, const std::vector<uint8_t>& bytes,
                             uint32_t gapMicros);

    // An empty string when every rule held; else what went wrong.
    static std::string run(const uint8_t* data, size_t size);

    // The types the daemon takes with its clients started.
    static const TypeSet& daemonTypes();
};
