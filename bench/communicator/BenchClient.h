#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A local client process of the daemon, or (direct mode) a program writing
// straight to the serial line: sends one request and waits for its answer.
class BenchClient {
  public:
    BenchClient() = default;
    ~BenchClient();

    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    // Through the daemon: bind `ownPath`, send to `daemonPath`.
    bool openSocket(const std::string& ownPath, const std::string& daemonPath);
    // Direct: the raw serial line itself.
    bool openLine(const std::string& devicePath);

    // Sends `request` and waits up to `timeoutMs` for one whole answer;
    // false when none came.
    bool exchange(const std::vector<uint8_t>& request, int timeoutMs);
    // Waits up to `timeoutMs` for one datagram (direct: one frame); false
    // when none came.
    bool receiveOne(int timeoutMs);

  private:
    bool readExactly(uint8_t* into, size_t count, int timeoutMs);

    int fd = -1;
    bool line = false;
    std::string boundPath;
    std::string peer;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
};
