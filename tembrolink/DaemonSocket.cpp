/*
 * Sends datagrams to the daemon over one connection that all threads share, made on first use and
 * replaced once the daemon's socket is gone. The connection state changes only under the lock;
 * send copies the descriptor number and the connection count there, then sends and waits without
 * it, so a full socket holds up no other thread. Both send and probe end in connectNew, which
 * checks the socket file, connects, and remembers its device and inode. Those, with the note that
 * a connection was lost, decide whether a new connection counts as a restart.
 */
#include "tembrolink/DaemonSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tembrolink/SocketAddress.h"
#include "tembrolink/Trust.h"

namespace {

// A new socket connected to `addr`: its descriptor, or the negative errno.
int connectedSocket(const SocketAddress& addr) {
    const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -errno;
    }
    if (connect(s, addr.get(), addr.size()) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(s);
        return -error;
    }
    return s;
}

// No file at the path, or a file nobody is bound to; other errors do not tell that the daemon went
// away.
bool meansGone(int error) {
    return error == ENOENT || error == ECONNREFUSED;
}

}  // namespace

DaemonSocket::Outcome DaemonSocket::send(const uint8_t* data, size_t length,
                                         const Deadline& deadline, int wakeFd) {
    bool restarted = false;
    int sock = -1;
    unsigned seen = 0;
    {
        std::lock_guard<std::mutex> held(lock);
        if (!connected) {
            const int made = connectNew(restarted);
            if (made != 0) {
                return {made, restarted};
            }
        }
        // The number stays this connection's, or its successor's: a new
        // connection takes the descriptor's place (dup3), never its number.
        sock = fd.get();
        seen = connection;
    }
    // Only refusals count towards the limit: after two reconnects a third refusal is returned.
    // Waits for room are bounded by the deadline instead.
    for (int reconnects = 0;;) {
        if (::send(sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return {0, restarted};
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd fds[2] = {{sock, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int waited = deadline.wait(fds, 2);
            if (waited == -ETIMEDOUT) {
                return {-EAGAIN, restarted};
            }
            if (waited != 0) {
                return {waited, restarted};
            }
            // The wake-up wins even when there is room too, so a woken call leaves its datagram
            // unsent.
            if ((fds[1].revents & POLLIN) != 0) {
                return {-ECANCELED, restarted};
            }
            // Room is only a hint, since another thread may take it first: send again, under the
            // same deadline.
            continue;
        }
        // Refused: the daemon's socket is gone; once unconnected, not
        // connected. Another daemon may have taken its place.
        if ((error == ECONNREFUSED || error == ENOTCONN) && reconnects++ < 2) {
            std::lock_guard<std::mutex> held(lock);
            const Outcome again = reconnect(seen);
            restarted = restarted || again.restarted;
            if (again.result != 0) {
                return {again.result, restarted};
            }
            seen = connection;
            continue;
        }
        return {-error, restarted};
    }
}

DaemonSocket::Outcome DaemonSocket::probe() {
    std::lock_guard<std::mutex> held(lock);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        lostDaemon = lostDaemon || (hadDaemon && error == ENOENT);
        return {error == ENOENT ? 0 : -error, false};
    }
    if (!S_ISSOCK(st.st_mode) || !Trust::trustedOwner(st.st_uid)) {
        return {-EPERM, false};
    }
    SocketAddress addr;
    if (addr.set(path) != 0) {
        return {-ENAMETOOLONG, false};
    }
    // A datagram socket connects only to a live socket, and sends nothing by
    // connecting.
    const int live = connectedSocket(addr);
    if (live < 0) {
        lostDaemon = lostDaemon || (hadDaemon && meansGone(-live));
        return {meansGone(-live) ? 0 : live, false};
    }
    close(live);
    bool restarted = false;
    if (!connected || st.st_dev != device || st.st_ino != inode) {
        if (connected) {
            // Noted before connecting, so that if connectNew fails, a later success still reports
            // the restart.
            lostDaemon = true;
        }
        const int made = connectNew(restarted);
        if (made != 0) {
            // The daemon can go between the look above and this connect; that too is "not
            // running", not an error.
            return {meansGone(-made) ? 0 : made, restarted};
        }
    }
    return {1, restarted};
}

DaemonSocket::Outcome DaemonSocket::reconnect(unsigned seen) {
    // Another thread has already replaced the connection and reported any restart; the caller just
    // retries on the new one.
    if (seen != connection) {
        return {0, false};
    }
    // Stays false if connecting fails, so the next send starts by connecting.
    connected = false;
    lostDaemon = true;
    bool restarted = false;
    const int made = connectNew(restarted);
    return {made, restarted};
}

// Called with the lock held. On failure the old descriptor and the remembered identity stay as
// they were; at most the loss is noted.
int DaemonSocket::connectNew(bool& restarted) {
    struct stat st;
    // lstat: a symbolic link planted at the path is refused, not followed.
    if (lstat(path.c_str(), &st) != 0) {
        const int error = errno;
        lostDaemon = lostDaemon || (hadDaemon && error == ENOENT);
        return -error;
    }
    if (!S_ISSOCK(st.st_mode) || !Trust::trustedOwner(st.st_uid)) {
        return -EPERM;
    }
    SocketAddress addr;
    if (addr.set(path) != 0) {
        return -ENAMETOOLONG;
    }
    const int made = connectedSocket(addr);
    if (made < 0) {
        lostDaemon = lostDaemon || (hadDaemon && meansGone(-made));
        return made;
    }
    if (fd.valid()) {
        // dup3 swaps the connection in one step, so a thread using the number without the lock
        // never finds it closed or reused for another file.
        const int replaced = dup3(made, fd.get(), O_CLOEXEC);
        const int error = errno;
        close(made);
        if (replaced < 0) {
            return -error;
        }
    } else {
        fd.reset(made);
    }
    // Worked out before the fields below are overwritten. A first connection is no restart; inode
    // 70 followed by 81 is one, and so is 70 again after a refusal, as a new file may get the old
    // number.
    restarted = hadDaemon && (lostDaemon || st.st_dev != device || st.st_ino != inode);
    hadDaemon = true;
    lostDaemon = false;
    device = st.st_dev;
    inode = st.st_ino;
    connected = true;
    ++connection;
    return 0;
}
