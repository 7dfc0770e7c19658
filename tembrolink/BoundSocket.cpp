#include "tembrolink/BoundSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "protocol/ClientTable.h"
#include "tembrolink/SocketAddress.h"

namespace {

// A socket file nobody is bound to refuses connections.
bool isStaleSocket(const std::string& path) {
    struct stat st;
    SocketAddress addr;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || addr.set(path) != 0) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool refused = connect(probe, addr.get(), addr.size()) != 0 && errno == ECONNREFUSED;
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
    if (owner == getpid() && lstat(boundPath.c_str(), &st) == 0 && st.st_dev == device &&
        st.st_ino == inode) {
        unlink(boundPath.c_str());
    }
    close(fd);
}

int BoundSocket::open(const std::string& dir, const std::string& path) {
    SocketAddress addr;
    if (addr.set(path) != 0) {
        return -ENAMETOOLONG;
    }
    std::string privateDir = dir + "/.XXXXXX";
    if (mkdtemp(&privateDir[0]) == nullptr) {
        return -errno;
    }
    const std::string stagedPath = privateDir + "/s";
    int result = 0;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result = -errno;
    }
    if (result == 0) {
        result = bindStaged(privateDir, stagedPath);
    }
    if (result == 0 && chmod(stagedPath.c_str(), 0660) != 0) {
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
    owner = getpid();
    return 0;
}

int BoundSocket::bindStaged(const std::string& privateDir, const std::string& staged) {
    SocketAddress addr;
    if (addr.set(staged) == 0) {
        return bind(fd, addr.get(), addr.size()) == 0 ? 0 : -errno;
    }
    // The private directory's name makes the staged path a few characters
    // longer than the socket's own, which may still fit an address: reach
    // the directory through a descriptor of it instead.
    const int dirFd = ::open(privateDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -errno;
    }
    const std::string throughDescriptor = "/proc/self/fd/" + std::to_string(dirFd) + "/s";
    int result = addr.set(throughDescriptor);
    if (result == 0 && bind(fd, addr.get(), addr.size()) != 0) {
        result = -errno;
    }
    close(dirFd);
    return result;
}

long BoundSocket::receive(uint8_t* buf, size_t size) const {
    const ssize_t n = recv(fd, buf, size, MSG_TRUNC | MSG_DONTWAIT);
    return n >= 0 ? static_cast<long>(n) : -errno;
}
