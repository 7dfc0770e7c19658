#include "FrameReaderCheck.h"

#include <algorithm>

#include "FrameFeeder.h"

namespace {

using Micros = FrameFeeder::Micros;

// Any start will do: only differences count.
constexpr Micros kStart = 1000000;
constexpr Micros kDropAfter = (FrameReaderCheck::kTimeoutMs + 1) * Micros{1000};

struct Chunk {
    size_t length;
    Micros at;
};

// The chunks of `data`, and the line: their bytes one after the other.
std::vector<Chunk> decode(const uint8_t* data, size_t size, std::vector<uint8_t>* line) {
    std::vector<Chunk> chunks;
    Micros at = kStart;
    size_t pos = 0;
    while (pos + 3 <= size) {
        const size_t length = data[pos];
        const uint32_t gap = static_cast<uint32_t>(data[pos + 1] << 8 | data[pos + 2]);
        pos += 3;
        at += Micros{gap} * FrameReaderCheck::kGapUnitMicros;
        const size_t taken = std::min(length, size - pos);
        chunks.push_back({taken, at});
        line->insert(line->end(), data + pos, data + pos + taken);
        pos += taken;
    }
    return chunks;
}

// A stretch of the line between two silences longer than the timeout: it
// starts and ends between frames, so it can be fed on its own.
struct Burst {
    size_t firstByte;
    size_t endByte;
    size_t firstEvent;
    size_t endEvent;
};

std::string compare(const std::vector<FrameFeeder::Seen>& expected, const Burst& burst,
                    const std::vector<FrameFeeder::Seen>& actual, const char* how, size_t index) {
    const size_t count = burst.endEvent - burst.firstEvent;
    if (actual.size() != count) {
        return "burst " + std::to_string(index) + " fed " + how + ": " +
               std::to_string(actual.size()) + " events instead of " + std::to_string(count);
    }
    for (size_t i = 0; i < count; ++i) {
        const FrameFeeder::Seen& e = expected[burst.firstEvent + i];
        if (!actual[i].sameAs(e, burst.firstByte)) {
            return "burst " + std::to_string(index) + " fed " + how + ": event " +
                   std::to_string(i) + " is " + actual[i].describe() + " instead of " +
                   e.describe();
        }
    }
    return {};
}

}  // namespace

void FrameReaderCheck::appendChunks(std::vector<uint8_t>* input, const std::vector<uint8_t>& bytes,
                                    uint32_t gapMicros) {
    const uint32_t units = std::min<uint32_t>(gapMicros / kGapUnitMicros, 0xFFFF);
    size_t pos = 0;
    bool first = true;
    do {
        const size_t length = std::min(kMaxChunk, bytes.size() - pos);
        const uint32_t gap = first ? units : 0;
        input->push_back(static_cast<uint8_t>(length));
        input->push_back(static_cast<uint8_t>(gap >> 8));
        input->push_back(static_cast<uint8_t>(gap & 0xFF));
        input->insert(input->end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        first = false;
    } while (pos < bytes.size());
}

std::string FrameReaderCheck::run(const uint8_t* data, size_t size) {
    std::vector<uint8_t> line;
    const std::vector<Chunk> chunks = decode(data, size, &line);

    // As the input says, noting where the line was silent long enough to end
    // a burst.
    FrameFeeder given(line.data(), line.size(), kTimeoutMs);
    std::vector<Burst> bursts;
    Micros last = kStart;
    for (const Chunk& chunk : chunks) {
        given.wait(chunk.at);
        const bool silentBefore =
            given.bytesFed() == 0 || chunk.at - given.lastByte() >= kDropAfter;
        if (chunk.length != 0 && silentBefore) {
            if (!bursts.empty()) {
                bursts.back().endByte = given.bytesFed();
                bursts.back().endEvent = given.events().size();
            }
            bursts.push_back({given.bytesFed(), 0, given.events().size(), 0});
        }
        given.feed(chunk.length, chunk.at);
        last = chunk.at;
        if (!given.failure().empty()) {
            return given.failure();
        }
    }
    given.finish(last);
    if (!given.failure().empty()) {
        return given.failure();
    }
    if (!bursts.empty()) {
        bursts.back().endByte = given.bytesFed();
        bursts.back().endEvent = given.events().size();
    }

    // Each burst again, whole at one instant and a byte at a time exactly one
    // timeout apart (not yet a drop): the same events.
    for (size_t b = 0; b < bursts.size(); ++b) {
        const Burst& burst = bursts[b];
        const uint8_t* bytes = line.data() + burst.firstByte;
        const size_t length = burst.endByte - burst.firstByte;

        FrameFeeder whole(bytes, length, kTimeoutMs);
        whole.feed(length, kStart);
        whole.finish(kStart);
        if (!whole.failure().empty()) {
            return "burst " + std::to_string(b) + " fed whole: " + whole.failure();
        }
        std::string mismatch = compare(given.events(), burst, whole.events(), "whole", b);
        if (!mismatch.empty()) {
            return mismatch;
        }

        FrameFeeder single(bytes, length, kTimeoutMs);
        Micros at = kStart;
        for (size_t i = 0; i < length; ++i) {
            single.wait(at);
            single.feed(1, at);
            at += Micros{kTimeoutMs} * 1000;
        }
        single.finish(at);
        if (!single.failure().empty()) {
            return "burst " + std::to_string(b) + " fed byte by byte: " + single.failure();
        }
        mismatch = compare(given.events(), burst, single.events(), "byte by byte", b);
        if (!mismatch.empty()) {
            return mismatch;
        }
    }
    return {};
}
