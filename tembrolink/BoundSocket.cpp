#include "tembrolink/BoundSocket.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/ClientTable.h"

namespace {

int fillAddress(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        return -ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

// A socket file nobody is bound to refuses connections.
bool isStaleSocket(const std::string& path) {
    struct stat st;
    sockaddr_un addr;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || fillAddress(addr, path) != 0) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool refused =
        connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// The client group's id, or -1 where it does not exist.
long clientGroup() {
    group entry{};
    group* found = nullptr;
    std::vector<char> storage(16384);
    if (getgrnam_r(tembro::kClientGroupName, &entry, storage.data(), storage.size(), &found) != 0 ||
        found == nullptr) {
        return -1;
    }
    return static_cast<long>(found->gr_gid);
}

}  // namespace

BoundSocket::~BoundSocket() {
    if (fd < 0) {
        return;
    }
    struct stat st;
    if (lstat(boundPath.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
        unlink(boundPath.c_str());
    }
    close(fd);
}

int BoundSocket::open(const std::string& dir, const std::string& path) {
    sockaddr_un addr;
    const size_t slash = path.rfind('/');
    std::string privateDir = dir + "/." + path.substr(slash + 1) + ".XXXXXX";
    const std::string staged = privateDir + "/s";
    if (fillAddress(addr, path) != 0 || fillAddress(addr, staged) != 0) {
        return -ENAMETOOLONG;
    }
    if (mkdtemp(&privateDir[0]) == nullptr) {
        return -errno;
    }
    fillAddress(addr, privateDir + "/s");
    const std::string stagedPath = addr.sun_path;
    int result = 0;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(stagedPath.c_str(), 0660) != 0) {
        result = -errno;
    }
    if (result == 0) {
        // A process that is not in the group cannot hand its socket to it;
        // then the daemon takes it only from root or its own user.
        const long gid = clientGroup();
        if (gid >= 0) {
            (void)!chown(stagedPath.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
        }
        // link() never replaces what is at the path.
        if (link(stagedPath.c_str(), path.c_str()) != 0) {
            result = errno == EEXIST ? -EADDRINUSE : -errno;
            if (result == -EADDRINUSE && isStaleSocket(path) && unlink(path.c_str()) == 0) {
                result = link(stagedPath.c_str(), path.c_str()) == 0 ? 0 : -errno;
            }
        }
    }
    unlink(stagedPath.c_str());
    rmdir(privateDir.c_str());
    struct stat st;
    if (result == 0 && lstat(path.c_str(), &st) != 0) {
        result = -errno;
    }
    if (result != 0) {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
        return result == -EEXIST ? -EADDRINUSE : result;
    }
    boundPath = path;
    device = st.st_dev;
    inode = st.st_ino;
    return 0;
}

int BoundSocket::sendTo(const std::string& path, const uint8_t* data, size_t length) const {
    sockaddr_un addr;
    const int filled = fillAddress(addr, path);
    if (filled != 0) {
        return filled;
    }
    if (sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
               sizeof addr) < 0) {
        return -errno;
    }
    return 0;
}

long BoundSocket::receive(uint8_t* buf, size_t size, int timeoutMs) const {
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, timeoutMs);
    if (ready == 0) {
        return -EAGAIN;
    }
    if (ready < 0) {
        return -errno;
    }
    const ssize_t n = recv(fd, buf, size, MSG_TRUNC | MSG_DONTWAIT);
    return n >= 0 ? static_cast<long>(n) : -errno;
}
