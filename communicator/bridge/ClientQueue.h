#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// The datagrams for one local client that its socket could not take when
// they came, oldest first, bounded by a number of datagrams and a number of
// bytes. The bytes sit in one ring and a datagram may wrap round its end, so
// the byte bound is the ring's whole size; the oldest is handed out as one
// or two pieces for a single sendmsg. Storage is reserved once, at
// construction, and touched only as it fills. No I/O and no lock: its owner
// serialises the calls.
class ClientQueue {
  public:
    ClientQueue(size_t maxDatagrams, size_t maxBytes);

    ClientQueue(const ClientQueue&) = delete;
    ClientQueue& operator=(const ClientQueue&) = delete;

    // Appends a datagram of `length` bytes with the owner's `tag`; false,
    // and nothing changes, when either bound would be passed.
    bool push(const unsigned char* data, size_t length, uint8_t tag);

    struct Datagram {
        iovec pieces[2];
        size_t pieceCount;
        size_t length;
        uint8_t tag;
    };
    // The oldest datagram; only while not empty. Valid until the next push
    // or pop.
    Datagram front() const;
    // The oldest `n` datagrams, oldest first (fewer when fewer wait), into
    // `out`; how many. Valid until the next push or pop.
    size_t oldest(Datagram* out, size_t n) const;
    void pop();
    void clear();

    bool empty() const { return count == 0; }
    size_t datagrams() const { return count; }
    size_t bytes() const { return used; }

  private:
    struct Entry {
        uint16_t length;
        uint8_t tag;
    };

    const size_t maxDatagrams;
    const size_t maxBytes;
    std::unique_ptr<unsigned char[]> ring;
    std::unique_ptr<Entry[]> entries;
    // Where the oldest datagram's bytes and entry are, and how much is held.
    size_t firstByte = 0;
    size_t firstEntry = 0;
    size_t used = 0;
    size_t count = 0;
};
