/*
 * Fills a Unix datagram socket that nobody reads, in a temporary directory of its own, and counts
 * the sends the kernel takes before it would make the sender wait. A failure on the way leaves the
 * count at 0, which selects the caller's fallback.
 */
#include "tools/tembroreplay/SocketCapacity.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Far more than any kernel's default holds.
constexpr size_t kMostCounted = 100000;

// Owns one descriptor and closes it at scope end. A negative one, from a failed socket(), is held
// but not closed, and copying is deleted because two owners would close it twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

  private:
    int fd;
};

}  // namespace

size_t SocketCapacity::measure(size_t fallback) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tembroreplay.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        return fallback;
    }
    const std::string path = pattern + "/s";
    size_t held = 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating null, so a long TMPDIR skips the measurement.
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const Descriptor receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Without SOCK_NONBLOCK the last send would wait forever, as the receiver is not read.
        const Descriptor sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const sockaddr* at = reinterpret_cast<const sockaddr*>(&address);
        if (receiver.get() >= 0 && sender.get() >= 0 &&
            bind(receiver.get(), at, sizeof address) == 0 &&
            connect(sender.get(), at, sizeof address) == 0) {
            // A header-only frame, the smallest a client is sent.
            const unsigned char frame[4] = {0x94, 0x01, 0x00, 0x00};
            while (held < kMostCounted && send(sender.get(), frame, sizeof frame, 0) >= 0) {
                ++held;
            }
            // errno belongs to the send that ended the loop, so it is looked at only if the limit
            // was not what stopped it. At the limit, or after another error, the count says
            // nothing about capacity.
            if (held == kMostCounted || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                held = 0;
            }
        }
    }
    // rmdir needs an empty directory, so the socket's file goes first. Where bind was not reached,
    // unlink just fails.
    unlink(path.c_str());
    rmdir(pattern.c_str());
    return held > 0 ? held : fallback;
}
