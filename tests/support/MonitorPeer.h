#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tembro::test {

// A peer of the daemon's monitor socket, as a test plays it: a unix stream
// connection, lines sent, bytes read as they come.
class MonitorPeer {
  public:
    MonitorPeer() = default;
    ~MonitorPeer();

    MonitorPeer(const MonitorPeer&) = delete;
    MonitorPeer& operator=(const MonitorPeer&) = delete;

    // 0, or the errno of the connect.
    int connectTo(const std::string& path);
    // False when the connection did not take the line whole (a refused peer
    // may find it closed before it says anything).
    bool say(const std::string& line);
    // What comes until `want` bytes have, the monitor closes, or `timeout`
    // runs out.
    std::string read(size_t want, std::chrono::milliseconds timeout);

  private:
    int fd = -1;
};

}  // namespace tembro::test
