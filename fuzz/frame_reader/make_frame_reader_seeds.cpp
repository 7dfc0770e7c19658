// Writes the frame reader's seed inputs: the line as the co-processor drives
// it, in the fuzz input format (FrameReaderCheck.h), one file per case.
//   make_frame_reader_seeds DIR
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz/common/SeedDirectory.h"
#include "fuzz/frame_reader/FrameReaderCheck.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMs = 1000;

Bytes counting(size_t n, uint8_t first) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

Bytes header(uint16_t type, uint16_t payloadLength) {
    Bytes bytes(tembro::frame::kHeaderLength);
    tembro::frame::writeHeader(bytes.data(), type, payloadLength);
    return bytes;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The whole line in one chunk.
Bytes inOneGo(const Bytes& line) {
    Bytes input;
    FrameReaderCheck::appendChunks(&input, line, 0);
    return input;
}

// The line in pieces of random size with random gaps below the timeout, as
// reads of a busy port bring it.
Bytes inPieces(const Bytes& line, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> size(1, 64);
    std::uniform_int_distribution<uint32_t> gap(0, FrameReaderCheck::kTimeoutMs * kMs);
    Bytes input;
    for (size_t pos = 0; pos < line.size();) {
        const size_t n = std::min(size(random), line.size() - pos);
        FrameReaderCheck::appendChunks(&input, Bytes(line.begin() + pos, line.begin() + pos + n),
                                       gap(random));
        pos += n;
    }
    return input;
}

// A line that the one-fault check reads as a stream of frames with a fault
// (FrameReaderCheck.cpp, streamOf): `kind` 0 drop, 1 insert, 2 flip, at
// `where`, with `bit` (the bit flipped, or the byte inserted); then `count`
// key-value events of `payload` bytes each (selector 0, length byte).
Bytes oneFault(uint8_t kind, uint16_t where, uint8_t bit, size_t count, uint8_t payload,
               bool levels) {
    Bytes line{kind, static_cast<uint8_t>(where >> 8), static_cast<uint8_t>(where & 0xFF), bit};
    for (size_t i = 0; i < count; ++i) {
        line.push_back(0);
        line.push_back(payload);
        for (size_t j = 0; j < payload; ++j) {
            line.push_back(static_cast<uint8_t>(levels ? (i * j) % 5 : i + j));
        }
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<SeedDirectory> seeds = SeedDirectory::fromArguments(argc, argv);
    if (!seeds) {
        return SeedDirectory::kUsageStatus;
    }
    using tembro::frame::encode;
    const uint16_t kvpEvent = tembro::message::kKvpEvent;
    const uint16_t brData = tembro::message::kBorderRouterData;

    // Standing frames of the key-value store, small to largest.
    Bytes standing;
    for (size_t n : {0, 1, 16, 124, 255, 256}) {
        standing = join({standing, encode(kvpEvent, counting(n, static_cast<uint8_t>(n)))});
    }
    const Bytes largest = encode(kvpEvent, counting(tembro::frame::kMaxPayloadLength, 7));

    Bytes burst;
    for (int i = 0; i < 24; ++i) {
        const uint16_t type = static_cast<uint16_t>(i % 3 == 0 ? kvpEvent : 0x8001 + i);
        burst = join({burst, encode(type, counting(static_cast<size_t>(i * 5 % 37), 0x30))});
    }

    // A frame cut short: its header and 5 of 16 payload bytes, then silence
    // past the timeout, then the next frame.
    Bytes truncatedPayload;
    FrameReaderCheck::appendChunks(&truncatedPayload,
                                   join({header(kvpEvent, 16), counting(5, 0xA0)}), 0);
    FrameReaderCheck::appendChunks(&truncatedPayload, encode(0x8001, {0x5A, 0x00}), 150 * kMs);

    Bytes truncatedHeader;
    FrameReaderCheck::appendChunks(&truncatedHeader, {0x94, 0x01}, 0);
    FrameReaderCheck::appendChunks(&truncatedHeader, encode(kvpEvent, {0x01}), 120 * kMs);

    // Bytes a timeout apart, and just over it.
    Bytes trickle;
    const Bytes reply = encode(0x8007, {0x01, 0x02, 0x03});
    for (size_t i = 0; i < reply.size(); ++i) {
        FrameReaderCheck::appendChunks(&trickle, {reply[i]}, i == 0 ? 0 : 100 * kMs);
    }
    for (size_t i = 0; i < reply.size(); ++i) {
        FrameReaderCheck::appendChunks(&trickle, {reply[i]}, i == 0 ? 0 : 101 * kMs);
    }

    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"reply", inOneGo(encode(0x8001, {0x5A, 0x00}))},
        {"reply_border_router", inOneGo(encode(0x8900, {0x00}))},
        {"standing_sizes", inOneGo(standing)},
        {"standing_sizes_in_pieces", inPieces(standing, 1)},
        {"zero_length", inOneGo(join({encode(0xFEED, {}), encode(kvpEvent, {}), encode(0, {})}))},
        {"largest", inOneGo(largest)},
        {"largest_in_pieces", inPieces(largest, 2)},
        {"border_router_data_3", inOneGo(encode(brData, {0x11, 0x22, 0x33}))},
        {"rejected_too_long", inOneGo(join({header(kvpEvent, 1281), encode(0x8001, {0x5A})}))},
        {"rejected_border_router_short",
         inOneGo(join({header(brData, 2), header(brData, 0), encode(brData, {1, 2, 3})}))},
        {"rejected_length_ffff", inOneGo(join({header(0xFFFF, 0xFFFF), encode(0x8002, {})}))},
        {"truncated_payload", truncatedPayload},
        {"truncated_header", truncatedHeader},
        {"trickle", trickle},
        {"burst", inOneGo(burst)},
        {"burst_in_pieces", inPieces(burst, 3)},
        // One fault in a gapless stream of 16-byte standing frames: a byte
        // inserted between two frames, a payload byte dropped, a length
        // bit flipped, each well inside the stream.
        {"fault_inserted_between_frames", inPieces(oneFault(1, 16 * 20, 0x00, 60, 12, true), 4)},
        {"fault_payload_byte_dropped", inPieces(oneFault(0, 16 * 20 + 9, 0, 60, 12, false), 5)},
        {"fault_length_bit_flipped", inOneGo(oneFault(2, 16 * 20 + 3, 0, 60, 12, true))},
    };
    for (const auto& seed : cases) {
        if (!seeds->write(seed.name, seed.input)) {
            return 1;
        }
    }
    return 0;
}
