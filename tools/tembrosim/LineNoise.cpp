/*
 * Passes a byte stream through and damages it on the way, with faults scheduled at set offsets and
 * with random hits at a given bit error rate. Both are placed by counts_.sent, the number of input
 * bytes so far, which runs on from one apply() to the next. The public methods that touch this
 * state take the mutex, and drawNextHit() relies on its caller holding it.
 */
#include "tools/tembrosim/LineNoise.h"

#include <algorithm>

// With 100 bytes sent, an after of 5 hits the byte at offset 105, and 0 hits the next byte.
// upper_bound keeps the list sorted and puts a fault behind others of the same offset, so they
// apply in the order scheduled.
void LineNoise::schedule(uint64_t after, Kind kind, uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Fault fault{counts_.sent + after, kind, value};
    const auto at =
        std::upper_bound(scheduled_.begin(), scheduled_.end(), fault.offset,
                         [](uint64_t offset, const Fault& other) { return offset < other.offset; });
    scheduled_.insert(at, fault);
}

void LineNoise::setBitErrorRate(double rate, uint32_t seed, const std::vector<Kind>& kinds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The generator of the gaps between hits needs a rate below 1.
    rate_ = kinds.empty() ? 0 : std::min(rate, 0.5);
    kinds_ = kinds;
    random_.seed(seed);
    if (rate_ > 0) {
        nextHitBit_ = counts_.sent * 8;
        drawNextHit();
    }
}

// The counts stay, so later faults are still placed by the whole stream's offset.
void LineNoise::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_.clear();
    rate_ = 0;
}

void LineNoise::drawNextHit() {
    // The bits between two hits are geometrically distributed.
    nextHitBit_ += std::geometric_distribution<uint64_t>(rate_)(random_);
}

// Appends to applied without clearing it, and applied must not be null.
std::vector<uint8_t> LineNoise::apply(const uint8_t* data, size_t length,
                                      std::vector<Fault>* applied) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> out;
    out.reserve(length + 8);
    for (size_t i = 0; i < length; ++i) {
        // Counts input bytes: a dropped byte has an offset, an inserted one has none.
        const uint64_t offset = counts_.sent++;
        uint8_t byte = data[i];
        bool dropped = false;
        const auto hit = [&](Kind kind, uint8_t value) {
            // Once the byte is dropped, further hits on it are used up but neither counted nor
            // reported.
            if (dropped) {
                return;
            }
            switch (kind) {
                case Kind::Drop:
                    dropped = true;
                    ++counts_.dropped;
                    break;
                case Kind::Insert:
                    // The byte itself is pushed after all hits, so an inserted one goes out ahead
                    // of it.
                    out.push_back(value);
                    ++counts_.inserted;
                    break;
                case Kind::Flip:
                    byte = static_cast<uint8_t>(byte ^ (1u << (value & 7)));
                    ++counts_.flipped;
                    break;
            }
            applied->push_back({offset, kind, value});
        };
        while (!scheduled_.empty() && scheduled_.front().offset <= offset) {
            hit(scheduled_.front().kind, scheduled_.front().value);
            scheduled_.pop_front();
        }
        // The byte at offset 10 covers bits 80 to 87, so a hit at bit 83 falls in it, and a flip
        // then inverts its bit 3. One byte can take several hits.
        while (rate_ > 0 && nextHitBit_ < (offset + 1) * 8) {
            const Kind kind = kinds_[random_() % kinds_.size()];
            const uint8_t value = kind == Kind::Insert ? static_cast<uint8_t>(random_())
                                                       : static_cast<uint8_t>(nextHitBit_ % 8);
            hit(kind, value);
            // Steps past the bit just hit, so that a drawn gap of 0 means the next bit and not the
            // same one again.
            ++nextHitBit_;
            drawNextHit();
        }
        if (!dropped) {
            out.push_back(byte);
        }
    }
    return out;
}

LineNoise::Counts LineNoise::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

const char* LineNoise::name(Kind kind) {
    switch (kind) {
        case Kind::Drop:
            return "drop";
        case Kind::Insert:
            return "insert";
        case Kind::Flip:
            return "flip";
    }
    return "?";
}
