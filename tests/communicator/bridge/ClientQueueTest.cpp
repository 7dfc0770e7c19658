#include "bridge/ClientQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytesOf(size_t length, unsigned char first) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>(first + i);
    }
    return bytes;
}

// A datagram's pieces put together.
Bytes joined(const ClientQueue::Datagram& datagram) {
    Bytes bytes;
    for (size_t i = 0; i < datagram.pieceCount; ++i) {
        const auto* base = static_cast<const unsigned char*>(datagram.pieces[i].iov_base);
        bytes.insert(bytes.end(), base, base + datagram.pieces[i].iov_len);
    }
    EXPECT_EQ(datagram.length, bytes.size());
    return bytes;
}

// The oldest datagram, its pieces put together.
Bytes frontBytes(const ClientQueue& queue) {
    return joined(queue.front());
}

TEST(ClientQueueTest, GivesBackDatagramsInOrderWithTheirTagsAcrossTheRingsEnd) {
    // 10 bytes of ring: the third datagram wraps round its end, the fifth
    // starts at its beginning once the queue has run empty.
    ClientQueue queue(4, 10);
    const Bytes first = bytesOf(4, 0x10), second = bytesOf(3, 0x20), third = bytesOf(5, 0x30);
    ASSERT_TRUE(queue.push(first.data(), first.size(), 1));
    ASSERT_TRUE(queue.push(second.data(), second.size(), 2));
    EXPECT_EQ(first, frontBytes(queue));
    EXPECT_EQ(1, queue.front().tag);
    queue.pop();
    ASSERT_TRUE(queue.push(third.data(), third.size(), 3));
    EXPECT_EQ(2u, queue.datagrams());
    EXPECT_EQ(8u, queue.bytes());
    EXPECT_EQ(second, frontBytes(queue));
    queue.pop();
    EXPECT_EQ(2u, queue.front().pieceCount) << "the datagram crosses the ring's end";
    EXPECT_EQ(third, frontBytes(queue));
    EXPECT_EQ(3, queue.front().tag);
    queue.pop();
    EXPECT_TRUE(queue.empty());

    const Bytes whole = bytesOf(10, 0x40);
    ASSERT_TRUE(queue.push(whole.data(), whole.size(), 4));
    EXPECT_EQ(1u, queue.front().pieceCount);
    EXPECT_EQ(whole, frontBytes(queue));
}

// A batch of the oldest, as one system call sends them: in order, each in
// its pieces where it wraps round the ring's end, no more than wait.
TEST(ClientQueueTest, GivesTheOldestAsABatchAcrossTheRingsEnd) {
    ClientQueue queue(8, 12);
    const Bytes a = bytesOf(5, 0x10), b = bytesOf(4, 0x20), c = bytesOf(6, 0x30);
    ASSERT_TRUE(queue.push(a.data(), a.size(), 1));
    ASSERT_TRUE(queue.push(b.data(), b.size(), 2));
    queue.pop();  // b now starts at byte 5, c wraps round the end
    ASSERT_TRUE(queue.push(c.data(), c.size(), 3));
    ClientQueue::Datagram batch[4];
    ASSERT_EQ(queue.oldest(batch, 4), 2u);
    EXPECT_EQ(joined(batch[0]), b);
    EXPECT_EQ(batch[0].tag, 2);
    EXPECT_EQ(joined(batch[1]), c);
    EXPECT_EQ(batch[1].pieceCount, 2u);
    EXPECT_EQ(batch[1].tag, 3);
    EXPECT_EQ(queue.oldest(batch, 1), 1u);
    EXPECT_EQ(joined(batch[0]), b);
}

TEST(ClientQueueTest, RefusesWhatWouldPassEitherBoundAndKeepsWhatItHolds) {
    struct Case {
        const char* what;
        size_t maxDatagrams, maxBytes;
        std::vector<size_t> taken;  // lengths pushed first, all taken
        size_t refused;             // then this one is refused
    };
    const Case cases[] = {
        {"the datagram bound", 3, 100, {1, 1, 1}, 1},
        {"the byte bound", 10, 100, {60, 40}, 1},
        {"the byte bound, part way", 10, 100, {60}, 41},
        {"a datagram larger than the ring", 10, 100, {}, 101},
    };
    for (const Case& c : cases) {
        ClientQueue queue(c.maxDatagrams, c.maxBytes);
        size_t bytes = 0;
        for (size_t length : c.taken) {
            const Bytes datagram = bytesOf(length, 1);
            ASSERT_TRUE(queue.push(datagram.data(), datagram.size(), 0)) << c.what;
            bytes += length;
        }
        const Bytes refused = bytesOf(c.refused, 2);
        EXPECT_FALSE(queue.push(refused.data(), refused.size(), 0)) << c.what;
        EXPECT_EQ(c.taken.size(), queue.datagrams()) << c.what;
        EXPECT_EQ(bytes, queue.bytes()) << c.what;
        if (!c.taken.empty()) {
            EXPECT_EQ(bytesOf(c.taken.front(), 1), frontBytes(queue)) << c.what;
        }
    }
}

TEST(ClientQueueTest, ClearedQueueTakesItsWholeBoundAgain) {
    ClientQueue queue(2, 8);
    const Bytes datagram = bytesOf(5, 7);
    ASSERT_TRUE(queue.push(datagram.data(), datagram.size(), 0));
    queue.pop();
    ASSERT_TRUE(queue.push(datagram.data(), datagram.size(), 0));
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(0u, queue.bytes());
    const Bytes full = bytesOf(8, 9);
    EXPECT_TRUE(queue.push(full.data(), full.size(), 0));
    EXPECT_EQ(full, frontBytes(queue));
}

}  // namespace
