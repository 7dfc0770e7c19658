#include "monitor/PeerAccess.h"

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "protocol/ClientTable.h"

PeerAccess PeerAccess::ofThisProcess() {
    const struct group* g = getgrnam(tembro::kClientGroupName);
    return PeerAccess(geteuid(), g != nullptr ? g->gr_gid : kNoGroup);
}

bool PeerAccess::admits(int fd) const {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return false;
    }
    if (peer.uid == 0 || peer.uid == daemonUser) {
        return true;
    }
    return admittedGroup != kNoGroup && holdsGroup(fd, peer.gid);
}

bool PeerAccess::holdsGroup(int fd, gid_t primary) const {
    if (primary == admittedGroup) {
        return true;
    }
    std::vector<gid_t> groups(32);
    for (;;) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), admittedGroup) != groups.end();
        }
        // Too small: the kernel has said how much is needed.
        if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) {
            return false;
        }
        groups.resize(length / sizeof(gid_t));
    }
}
