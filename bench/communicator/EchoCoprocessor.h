#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A co-processor on a pseudo-terminal that answers every frame at once: type
// T with T XOR 0x8000 and the same payload, except a border-router request
// (0x0900), which is answered with a 0x8901 frame so that the router side
// gets a payload back. It can also send standing frames back to back.
class EchoCoprocessor {
  public:
    EchoCoprocessor() = default;
    ~EchoCoprocessor();

    EchoCoprocessor(const EchoCoprocessor&) = delete;
    EchoCoprocessor& operator=(const EchoCoprocessor&) = delete;

    // Creates the pseudo-terminal and links `linkPath` to its slave.
    bool open(const std::string& linkPath, std::string& error);
    void close();

    const std::string& slavePath() const { return slave; }
    uint64_t framesAnswered() const { return answered; }

    // `count` frames of `type` with `payloadLength` bytes each, back to back.
    void burst(uint16_t type, size_t payloadLength, size_t count);

  private:
    void readLoop();
    void writeAll(const uint8_t* data, size_t len);

    int master = -1;
    int slaveFd = -1;
    std::string link;
    std::string slave;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> answered{0};
    std::mutex writeMutex;
};
