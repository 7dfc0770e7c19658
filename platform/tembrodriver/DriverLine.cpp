/*
 * Simulates a serial line between a file's reads and writes and a far end, with pacing, bounded
 * buffers and random bit errors. write() fills the transmit queue and read() drains the receive
 * buffer; only pass() moves bytes between these and the far end, so it has to be called
 * repeatedly, guided by the wait conditions it returns. Each direction derives the bytes due from
 * its start time and the count already moved, which keeps rounding from adding up across passes.
 * One mutex guards the state shared by both sides.
 */
#include "platform/tembrodriver/DriverLine.h"

#include <algorithm>
#include <cmath>

namespace {

// Bit times per byte on the line: start bit, 8 data bits, stop bit.
constexpr double kBitsPerByte = 10.0;
// What one pass moves at most per step; larger dues take several steps.
constexpr size_t kChunk = 4096;

using Nanos = std::chrono::nanoseconds;

// Whole bytes the line moves in `elapsed` at `rate`.
uint64_t bytesIn(DriverLine::Clock::duration elapsed, uint32_t rate) {
    // Truncation leaves a partly transferred byte for a later pass: 1 ms at 921600 gives 92.16, so
    // 92 bytes.
    const double ns = static_cast<double>(std::chrono::duration_cast<Nanos>(elapsed).count());
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns * rate / (kBitsPerByte * 1e9));
}

// How long `bytes` bytes keep the line busy at `rate`.
DriverLine::Clock::duration timeFor(uint64_t bytes, uint32_t rate) {
    // Rounding up keeps a timed wake from coming just before the byte is due. One byte at 921600
    // takes 10850.7 ns; after 10850 ns bytesIn() still yields 0, after 10851 ns it yields 1.
    return std::chrono::duration_cast<DriverLine::Clock::duration>(Nanos(
        static_cast<int64_t>(std::ceil(static_cast<double>(bytes) * kBitsPerByte * 1e9 / rate))));
}

}  // namespace

void DriverLine::Direction::start(Clock::time_point at) {
    running = true;
    origin = at;
    moved = 0;
}

DriverLine::Clock::time_point DriverLine::Direction::busyUntil(uint32_t rate) const {
    return origin + timeFor(moved, rate);
}

uint64_t DriverLine::Direction::due(Clock::time_point now, uint32_t rate) const {
    const uint64_t total = bytesIn(now - origin, rate);
    // The comparison guards the unsigned subtraction, which would wrap to a huge count if `moved`
    // were ahead of the clock.
    return total > moved ? total - moved : 0;
}

DriverLine::BitErrors::BitErrors(double rate, uint64_t seed)
    : rate_(std::min(rate, 0.5)), random_(seed) {
    if (rate_ > 0) {
        untilNext_ = gap();
    }
}

// The geometric distribution gives the number of clean bits before a flip, so one draw per flip
// replaces one per bit. It needs a rate above 0, which both callers check first.
uint64_t DriverLine::BitErrors::gap() {
    return std::geometric_distribution<uint64_t>(rate_)(random_);
}

unsigned DriverLine::BitErrors::apply(uint8_t& byte) {
    if (rate_ <= 0) {
        return 0;
    }
    unsigned flipped = 0;
    unsigned bit = 0;
    // The gap carries across bytes. With untilNext_ 3, bit 3 flips and `bit` becomes 4; if the
    // next gap is 10, the 4 bits left are clean and 6 remains, so bit 6 of the next byte flips.
    while (untilNext_ < 8 - bit) {
        bit += static_cast<unsigned>(untilNext_);
        byte = static_cast<uint8_t>(byte ^ (1u << bit));
        ++flipped;
        ++bit;
        untilNext_ = gap();
    }
    untilNext_ -= 8 - bit;
    return flipped;
}

// Capacities are raised to at least 1 so that bytes can pass at all, and a rate of 0 is replaced
// because timeFor() divides by it.
DriverLine::DriverLine(const DriverOptions& options)
    : errorsIn_(options.bitErrorRate, options.errorSeed),
      // Another stream of errors the other way, from the same seed.
      errorsOut_(options.bitErrorRate, ~uint64_t{options.errorSeed}),
      receiveCapacity_(std::max<size_t>(options.receiveBuffer, 1)),
      transmitCapacity_(std::max<size_t>(options.transmitQueue, 1)),
      rate_(options.rate != 0 ? options.rate : 921600) {}

size_t DriverLine::read(uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(length, received_.size());
    if (n == 0) {
        ++counters_.emptyReads;
        return 0;
    }
    std::copy_n(received_.begin(), n, data);
    received_.erase(received_.begin(), received_.begin() + static_cast<long>(n));
    counters_.read += n;
    return n;
}

size_t DriverLine::write(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A write may be taken in part: with 10 places free, 50 bytes offered queue 10 and return 10.
    const size_t n = std::min(length, transmitCapacity_ - queued_.size());
    if (n == 0) {
        ++counters_.refusedWrites;
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        uint8_t byte = data[i];
        // Errors are applied on queueing, so each byte meets them once even if the far end refuses
        // it and it is sent again later. Flips in bytes dropped afterwards stay counted.
        counters_.flippedOut += errorsOut_.apply(byte);
        queued_.push_back(byte);
    }
    counters_.written += n;
    return n;
}

void DriverLine::dropReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
}

void DriverLine::dropQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.clear();
}

size_t DriverLine::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
}

bool DriverLine::readable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !received_.empty();
}

bool DriverLine::writable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_.size() < transmitCapacity_;
}

bool DriverLine::setRate(uint32_t rate) {
    if (rate == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // What has been moved so far keeps the old pace; the rest takes the new.
    for (Direction* d : {&receive_, &transmit_}) {
        if (d->running) {
            // This must run before rate_ changes: busyUntil() needs the old rate to price the
            // bytes already moved. Keeping the old origin would reprice the whole past at the new
            // rate and cause a burst or a pause.
            d->start(d->busyUntil(rate_));
        }
    }
    rate_ = rate;
    return true;
}

uint32_t DriverLine::rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
}

DriverCounters DriverLine::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DriverCounters c = counters_;
    c.held = received_.size();
    c.queued = queued_.size();
    c.rate = rate_;
    return c;
}

// The mutex is held during the calls to `far`, so its receive() and send() must not call back into
// this DriverLine, or they would deadlock.
DriverLine::Pass DriverLine::pass(Clock::time_point now, FarEnd& far, bool farReadable,
                                  bool farWritable) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasEmpty = received_.empty();
    const bool wasFull = queued_.size() >= transmitCapacity_;
    uint8_t chunk[kChunk];

    // Far end -> receive buffer. An idle line starts when the far end has
    // bytes; it goes idle again when a pass finds fewer than were due.
    if (!receive_.running && farReadable) {
        // Starting at `now` gives no credit for idle time, so the first byte falls due one byte
        // time later.
        receive_.start(now);
    }
    if (receive_.running) {
        uint64_t due = receive_.due(now, rate_);
        while (due > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(due, kChunk));
            const size_t got = far.receive(chunk, want);
            for (size_t i = 0; i < got; ++i) {
                counters_.flippedIn += errorsIn_.apply(chunk[i]);
                // A full buffer loses what the line brings, as a UART's FIFO does.
                if (received_.size() < receiveCapacity_) {
                    received_.push_back(chunk[i]);
                    ++counters_.received;
                } else {
                    ++counters_.overruns;
                }
            }
            // Overrun bytes count as moved too, since they used line time although the buffer had
            // no room.
            receive_.moved += got;
            due -= got;
            if (got < want) {
                receive_.running = false;
                break;
            }
        }
    }

    // Transmit queue -> far end. A far end that takes nothing stalls the line
    // until it can take bytes again; the stall earns no credit.
    if (transmitStalled_ && farWritable) {
        transmitStalled_ = false;
    }
    if (!transmit_.running && !transmitStalled_ && !queued_.empty()) {
        transmit_.start(now);
    }
    if (transmit_.running) {
        uint64_t due = transmit_.due(now, rate_);
        while (due > 0 && !queued_.empty()) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>({due, kChunk, queued_.size()}));
            std::copy_n(queued_.begin(), want, chunk);
            const size_t sent = far.send(chunk, want);
            // Only what the far end accepted leaves the queue; the rest keeps its order for a
            // later pass.
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<long>(sent));
            counters_.transmitted += sent;
            transmit_.moved += sent;
            due -= sent;
            if (sent < want) {
                transmit_.running = false;
                transmitStalled_ = true;
                break;
            }
        }
        // An empty queue stops the clock. Otherwise the idle time would count as due, and the next
        // write would go out in a burst.
        if (queued_.empty()) {
            transmit_.running = false;
        }
    }

    Pass next;
    const Clock::duration oneByte = timeFor(1, rate_);
    for (const Direction* d : {&receive_, &transmit_}) {
        if (d->running) {
            // One byte time past the busy point is when the next byte falls due; waking earlier
            // would move nothing. The sooner of the two directions wins.
            const Clock::time_point at = d->busyUntil(rate_) + oneByte;
            next.wakeAt = next.timed ? std::min(next.wakeAt, at) : at;
            next.timed = true;
        }
    }
    // A running receive direction is paced by the timer, so readability matters only while it is
    // idle.
    next.waitFarReadable = !receive_.running;
    next.waitFarWritable = transmitStalled_;
    // Reports only the changes that can release a waiter: the receive buffer gaining its first
    // bytes, or a full transmit queue gaining room.
    next.readinessChanged =
        (wasEmpty && !received_.empty()) || (wasFull && queued_.size() < transmitCapacity_);
    return next;
}
