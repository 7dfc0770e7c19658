/*
 * Keeps the bytes back to back in one ring and each datagram's length and tag in a second, finding
 * positions from the oldest plus what is held. push() writes behind the newest, oldest() gives out
 * pointers into the byte ring, and pop() only moves the start on, so pieces are used before the
 * pop.
 */
#include "bridge/ClientQueue.h"

#include <algorithm>
#include <cstring>
#include <limits>

ClientQueue::ClientQueue(size_t maxDatagrams, size_t maxBytes)
    : maxDatagrams(maxDatagrams),
      maxBytes(maxBytes),
      // Left uninitialised: pages are touched only as datagrams fill them.
      ring(new unsigned char[maxBytes]),
      entries(new Entry[maxDatagrams]) {}

bool ClientQueue::push(const unsigned char* data, size_t length, uint8_t tag) {
    // Subtracting from maxBytes cannot wrap, as used stays within it. An entry holds its length in
    // 16 bits, hence the last test.
    if (count == maxDatagrams || length > maxBytes - used ||
        length > std::numeric_limits<uint16_t>::max()) {
        return false;
    }
    const size_t at = (firstByte + used) % maxBytes;
    // With maxBytes 100, firstByte 90 and used 5, a 12-byte datagram starts at 95: 5 bytes go
    // there and 7 to the ring's beginning.
    const size_t toEnd = std::min(length, maxBytes - at);
    std::memcpy(ring.get() + at, data, toEnd);
    std::memcpy(ring.get(), data + toEnd, length - toEnd);
    entries[(firstEntry + count) % maxDatagrams] = Entry{static_cast<uint16_t>(length), tag};
    used += length;
    ++count;
    return true;
}

ClientQueue::Datagram ClientQueue::front() const {
    Datagram datagram{};
    oldest(&datagram, 1);
    return datagram;
}

size_t ClientQueue::oldest(Datagram* out, size_t n) const {
    const size_t taken = std::min(n, count);
    size_t byte = firstByte;
    for (size_t i = 0; i < taken; ++i) {
        const Entry& entry = entries[(firstEntry + i) % maxDatagrams];
        const size_t toEnd = std::min<size_t>(entry.length, maxBytes - byte);
        Datagram& datagram = out[i];
        datagram.pieces[0] = {ring.get() + byte, toEnd};
        datagram.pieces[1] = {ring.get(), entry.length - toEnd};
        // A datagram that ends exactly at the ring's end is still one piece.
        datagram.pieceCount = entry.length > toEnd ? 2 : 1;
        datagram.length = entry.length;
        datagram.tag = entry.tag;
        byte = (byte + entry.length) % maxBytes;
    }
    return taken;
}

// Needs a waiting datagram: on an empty queue count would wrap round.
void ClientQueue::pop() {
    firstByte = (firstByte + entries[firstEntry].length) % maxBytes;
    used -= entries[firstEntry].length;
    firstEntry = (firstEntry + 1) % maxDatagrams;
    --count;
    if (count == 0) {
        // Start again at the ring's beginning, so most datagrams stay whole.
        firstByte = 0;
        firstEntry = 0;
    }
}

void ClientQueue::clear() {
    firstByte = 0;
    firstEntry = 0;
    used = 0;
    count = 0;
}
