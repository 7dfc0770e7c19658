#include "fuzz/frame_reader/FrameReaderCheck.h"

#include <algorithm>

#include "fuzz/frame_reader/FrameFeeder.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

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

namespace {

// The line as the input gives it, to a reader that knows `taken` (null: no
// types).
std::string checkLine(const std::vector<uint8_t>& line, const std::vector<Chunk>& chunks,
                      const TypeSet* taken) {
    // As the input says, noting where the line was silent long enough to end
    // a burst.
    FrameFeeder given(line.data(), line.size(), FrameReaderCheck::kTimeoutMs, taken);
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
    // timeout apart (not yet a silence): the same events.
    for (size_t b = 0; b < bursts.size(); ++b) {
        const Burst& burst = bursts[b];
        const uint8_t* bytes = line.data() + burst.firstByte;
        const size_t length = burst.endByte - burst.firstByte;

        FrameFeeder whole(bytes, length, FrameReaderCheck::kTimeoutMs, taken);
        whole.feed(length, kStart);
        whole.finish(kStart);
        if (!whole.failure().empty()) {
            return "burst " + std::to_string(b) + " fed whole: " + whole.failure();
        }
        std::string mismatch = compare(given.events(), burst, whole.events(), "whole", b);
        if (!mismatch.empty()) {
            return mismatch;
        }

        FrameFeeder single(bytes, length, FrameReaderCheck::kTimeoutMs, taken);
        Micros at = kStart;
        for (size_t i = 0; i < length; ++i) {
            single.wait(at);
            single.feed(1, at);
            at += Micros{FrameReaderCheck::kTimeoutMs} * 1000;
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

// A gapless stream of valid frames made of the line's bytes, and one fault
// in it. Bytes 0 to 3 say the fault: [kind % 3: drop, insert, flip][where,
// u16 big-endian, modulo the stream's length][the bit flipped % 8, or the
// byte inserted]. The rest, frame by frame: [selector][length][payload]:
// selector % 4 picks the type: 0 the key-value store's events, 1 the border
// router's data (at least 3 bytes), 2 the mode selection, 3 a type nobody
// takes, the two bytes that follow (after a frame nobody takes, the key-value
// type instead); a selector with its top bit set takes the length byte times
// 5 (up to 1280), else the length byte modulo 64. The payload is the bytes
// that follow, the line read round again where it runs out. Frames are made
// while the line lasts, at most kMaxFrames.
//
// No two bytes of the stream read as a type taken but at the start of a
// frame: a payload byte that would is changed (bit 1 flipped), and so is a
// type nobody takes whose bytes would, with their neighbours. Without that,
// a payload could hold a whole line of frames of its own, and the reader,
// looking for its way back, could not tell it from the stream.
constexpr size_t kMinLine = 8;
constexpr size_t kMaxFrames = 200;

struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<size_t> starts;
    std::vector<size_t> lengths;
};

bool readsAsTaken(uint8_t high, uint8_t low) {
    return FrameReaderCheck::daemonTypes().has(static_cast<uint16_t>(high << 8 | low));
}

// A byte that reads as no taken type's first or second byte.
bool neutral(uint8_t byte) {
    for (int other = 0; other < 256; ++other) {
        if (readsAsTaken(byte, static_cast<uint8_t>(other)) ||
            readsAsTaken(static_cast<uint8_t>(other), byte)) {
            return false;
        }
    }
    return true;
}

Stream streamOf(const std::vector<uint8_t>& line) {
    Stream stream;
    size_t pos = 4;
    const auto next = [&]() { return line[pos++ % line.size()]; };
    bool unknownBefore = false;
    while (pos < line.size() && stream.starts.size() < kMaxFrames) {
        const uint8_t selector = next();
        const uint8_t lengthByte = next();
        uint16_t type = tembro::message::kKvpEvent;
        switch (selector % 4) {
            case 1:
                type = tembro::message::kBorderRouterData;
                break;
            case 2:
                type = tembro::message::kModeSelection;
                break;
            case 3:
                if (!unknownBefore) {
                    uint8_t high = next();
                    uint8_t low = next();
                    // Its bytes neither side of a frame boundary read as a
                    // type taken: neutral ones, unless it is one itself.
                    if (!readsAsTaken(high, low)) {
                        high = neutral(high) ? high : 0x7E;
                        low = neutral(low) ? low : 0x7E;
                    }
                    type = static_cast<uint16_t>(high << 8 | low);
                }
                break;
        }
        unknownBefore = !FrameReaderCheck::daemonTypes().has(type);
        size_t length = (selector & 0x80) != 0 ? lengthByte * size_t{5} : lengthByte % size_t{64};
        length = std::min<size_t>(length, tembro::frame::kMaxPayloadLength);
        if (type == tembro::message::kBorderRouterData) {
            length = std::max<size_t>(length, tembro::message::kBorderRouterDataMinPayload);
        }
        const size_t start = stream.bytes.size();
        std::vector<uint8_t> header(tembro::frame::kHeaderLength);
        tembro::frame::writeHeader(header.data(), type, static_cast<uint16_t>(length));
        stream.bytes.insert(stream.bytes.end(), header.begin(), header.end());
        for (size_t i = 0; i < length; ++i) {
            uint8_t byte = next();
            if (readsAsTaken(stream.bytes.back(), byte)) {
                byte ^= 0x02;
            }
            stream.bytes.push_back(byte);
        }
        stream.starts.push_back(start);
        stream.lengths.push_back(stream.bytes.size() - start);
    }
    return stream;
}

std::string checkOneFault(const std::vector<uint8_t>& line, const std::vector<Chunk>& chunks) {
    if (line.size() < kMinLine) {
        return {};
    }
    const Stream stream = streamOf(line);
    const int kind = line[0] % 3;
    const size_t where = static_cast<size_t>(line[1] << 8 | line[2]) % stream.bytes.size();
    std::vector<uint8_t> faulted = stream.bytes;
    const auto at = faulted.begin() + static_cast<std::ptrdiff_t>(where);
    if (kind == 0) {
        faulted.erase(at);
    } else if (kind == 1) {
        faulted.insert(at, line[3]);
    } else {
        *at = static_cast<uint8_t>(*at ^ (1 << (line[3] % 8)));
    }
    static const char* const kKinds[] = {"dropped", "inserted", "flipped"};
    const std::string fault = std::string("a byte ") + kKinds[kind] + " at " +
                              std::to_string(where) + " of " + std::to_string(stream.bytes.size());

    // Gapless: in the input's chunks, the gaps kept below the timeout.
    FrameFeeder feeder(faulted.data(), faulted.size(), FrameReaderCheck::kTimeoutMs,
                       &FrameReaderCheck::daemonTypes());
    Micros now = kStart;
    size_t fed = 0;
    for (size_t c = 0; fed < faulted.size(); ++c) {
        const Chunk& chunk = chunks[c % chunks.size()];
        now += (chunk.at - kStart) % (Micros{FrameReaderCheck::kTimeoutMs} * 1000);
        const size_t n = std::min(std::max<size_t>(chunk.length, 1), faulted.size() - fed);
        feeder.wait(now);
        feeder.feed(n, now);
        fed += n;
    }
    feeder.finish(now);
    if (!feeder.failure().empty()) {
        return fault + ": " + feeder.failure();
    }

    // Where each frame of the stream lies in the faulted line.
    const auto shifted = [&](size_t start) {
        return kind == 0 && start > where    ? start - 1
               : kind == 1 && start >= where ? start + 1
                                             : start;
    };
    const size_t frames = stream.starts.size();
    const size_t hit =
        static_cast<size_t>(std::upper_bound(stream.starts.begin(), stream.starts.end(), where) -
                            stream.starts.begin() - 1);
    std::vector<bool> arrived(frames, false);
    std::vector<std::pair<size_t, size_t>> strangers;
    for (const FrameFeeder::Seen& e : feeder.events()) {
        if (e.kind != FrameReader::Event::Frame) {
            continue;
        }
        bool known = false;
        for (size_t i = 0; i < frames; ++i) {
            if (i != hit && e.start == shifted(stream.starts[i]) && e.length == stream.lengths[i]) {
                arrived[i] = true;
                known = true;
            }
        }
        if (!known) {
            strangers.emplace_back(e.start, e.start + e.length);
        }
    }
    for (size_t i = 0; i < frames; ++i) {
        if (arrived[i] || i == hit || i == hit + 1) {
            continue;
        }
        const size_t start = shifted(stream.starts[i]);
        const size_t end = start + stream.lengths[i];
        const bool covered = std::any_of(strangers.begin(), strangers.end(), [&](const auto& s) {
            return s.first < end && start < s.second;
        });
        if (!covered) {
            return fault + " (in frame " + std::to_string(hit) + " of " + std::to_string(frames) +
                   "): frame " + std::to_string(i) + " lost";
        }
    }
    return {};
}

}  // namespace

const TypeSet& FrameReaderCheck::daemonTypes() {
    struct DaemonTypes {
        DaemonTypes() {
            set.add(tembro::message::kKvpEvent);
            set.add(tembro::message::kBorderRouterData);
            set.add(tembro::message::kModeSelection);
        }
        TypeSet set;
    };
    static const DaemonTypes types;
    return types.set;
}

std::string FrameReaderCheck::run(const uint8_t* data, size_t size) {
    std::vector<uint8_t> line;
    const std::vector<Chunk> chunks = decode(data, size, &line);
    std::string failure = checkLine(line, chunks, nullptr);
    if (!failure.empty()) {
        return "knowing no types: " + failure;
    }
    failure = checkLine(line, chunks, &daemonTypes());
    if (!failure.empty()) {
        return "knowing the daemon's types: " + failure;
    }
    return checkOneFault(line, chunks);
}
