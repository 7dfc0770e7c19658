#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tembro::test {

// A local client process's socket: bound to the path the daemon sends to.
class LocalClientSocket {
  public:
    explicit LocalClientSocket(const std::string& path);
    ~LocalClientSocket();

    LocalClientSocket(const LocalClientSocket&) = delete;
    LocalClientSocket& operator=(const LocalClientSocket&) = delete;

    // One datagram to `path`; the errno of a failed send, 0 on success.
    int sendTo(const std::string& path, const std::vector<uint8_t>& bytes);
    // The next datagram, or nothing within `timeoutMs`.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs);

    // A datagram from an unbound socket; the errno of a failed send, or 0.
    static int sendFromAnywhere(const std::string& path, const std::vector<uint8_t>& bytes);

  private:
    int fd = -1;
    std::string path;
};

}  // namespace tembro::test
