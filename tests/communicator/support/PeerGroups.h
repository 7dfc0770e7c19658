#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

// Whether a peer's supplementary groups are told here (SO_PEERGROUPS, Linux
// 4.13): asked of a socket pair, whose peer is this process, whose groups
// getgroups knows.
inline bool peerGroupsTold() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    std::vector<gid_t> own(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    own.resize(static_cast<size_t>(getgroups(static_cast<int>(own.size()), own.data())));
    std::vector<gid_t> told(256, static_cast<gid_t>(-1));
    socklen_t length = static_cast<socklen_t>(told.size() * sizeof(gid_t));
    const bool answered = getsockopt(pair[0], SOL_SOCKET, SO_PEERGROUPS, told.data(), &length) == 0;
    close(pair[0]);
    close(pair[1]);
    if (!answered) {
        return false;
    }
    told.resize(length / sizeof(gid_t));
    std::sort(own.begin(), own.end());
    std::sort(told.begin(), told.end());
    return told == own;
}

// Under a user-mode emulator (qemu-user) what SO_PEERGROUPS tells of another
// process is not what the kernel holds (for mipsel, of two supplementary
// groups set with setgroups one came through), so membership by a
// supplementary group cannot be judged there. The target's own kernel runs
// in the emulated controller.
inline bool underUserEmulator() {
    return TEMBRO_TEST_LAUNCHER[0] != '\0';
}
