#pragma once

#include <atomic>
#include <cstdint>

// A set of message types, one bit a type. One thread at a time changes it
// (its owner, under the owner's lock); any thread may ask it at any time
// without a lock, which is how the dispatcher tells the frame reader which
// types someone takes.
class TypeSet {
  public:
    void add(uint16_t type) {
        std::atomic<uint32_t>& word = words[type >> 5];
        word.store(word.load(std::memory_order_relaxed) | bit(type), std::memory_order_relaxed);
    }
    void remove(uint16_t type) {
        std::atomic<uint32_t>& word = words[type >> 5];
        word.store(word.load(std::memory_order_relaxed) & ~bit(type), std::memory_order_relaxed);
    }
    bool has(uint16_t type) const {
        return (words[type >> 5].load(std::memory_order_relaxed) & bit(type)) != 0;
    }

  private:
    static uint32_t bit(uint16_t type) { return uint32_t{1} << (type & 31); }

    std::atomic<uint32_t> words[65536 / 32] = {};
};
