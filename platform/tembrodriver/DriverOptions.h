#pragma once

#include <cstddef>
#include <cstdint>

// How the driver stand-in's file behaves where real drivers differ.
struct DriverOptions {
    // None: the file does not support poll, so the kernel reports it always
    // readable and writable. Ready: poll reports what a read or write would
    // find and wakes waiters when that changes.
    enum class Poll { None, Ready };
    // What a read of an empty receive buffer gives: EAGAIN, or 0 bytes.
    enum class EmptyRead { Again, Zero };

    Poll poll = Poll::None;
    EmptyRead emptyRead = EmptyRead::Again;
    size_t receiveBuffer = 4096;
    size_t transmitQueue = 4096;
    // Bit/s; a byte takes 10 bit times (start, 8 data, stop).
    uint32_t rate = 921600;
    // Each data bit the line carries, either way, is flipped with this
    // probability (below 1), by a generator seeded with `errorSeed`.
    double bitErrorRate = 0;
    uint32_t errorSeed = 1;
};

// What the stand-in has done so far, and what it holds now.
struct DriverCounters {
    uint64_t received = 0;       // bytes the line put into the receive buffer
    uint64_t read = 0;           // bytes reads took out of it
    uint64_t written = 0;        // bytes writes put into the transmit queue
    uint64_t transmitted = 0;    // bytes the line took from the queue to the far end
    uint64_t overruns = 0;       // bytes lost because the receive buffer was full
    uint64_t refusedWrites = 0;  // writes that found the queue full (EAGAIN)
    uint64_t emptyReads = 0;     // reads that found nothing
    uint64_t flippedIn = 0;      // bits the line flipped on their way to the receive buffer
    uint64_t flippedOut = 0;     // bits it flipped on their way to the far end
    size_t held = 0;             // bytes in the receive buffer now
    size_t queued = 0;           // bytes in the transmit queue now
    uint32_t rate = 0;
};
