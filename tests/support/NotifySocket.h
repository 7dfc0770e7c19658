#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tembro::test {

// The service manager's end of the notification protocol: a datagram socket
// bound where NOTIFY_SOCKET says, a path or, with a leading '@', an abstract
// name (exactly the bytes after the '@').
class NotifySocket {
  public:
    explicit NotifySocket(std::string name);
    ~NotifySocket();

    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return fd >= 0; }
    // The value for NOTIFY_SOCKET.
    const std::string& name() const { return name_; }

    // The next datagram, or nothing within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // Whether a datagram is waiting now.
    bool pending() const;

  private:
    int fd = -1;
    std::string name_;
};

}  // namespace tembro::test
