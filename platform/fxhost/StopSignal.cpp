/*
 * Uses a self-pipe: the handler sets a flag and writes one byte to a non-blocking pipe, whose read
 * end a waiting loop can watch. The state it touches is static because a signal handler is given
 * no object.
 */
#include "platform/fxhost/StopSignal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fxhost {

std::atomic<bool> StopSignal::raisedFlag{false};
std::atomic<int> StopSignal::writeFd{-1};

void StopSignal::onSignal(int) {
    // write may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    raisedFlag = true;
    const int fd = writeFd.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already says it: the result does not matter.
        (void)!write(fd, &byte, 1);
    }
    errno = saved;
}

StopSignal::StopSignal() {
    raisedFlag = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        readFd = fds[0];
        writeFd = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previousInt);
    sigaction(SIGTERM, &action, &previousTerm);
}

StopSignal::~StopSignal() {
    // The old handlers return before the pipe closes, so later signals no longer reach onSignal.
    sigaction(SIGINT, &previousInt, nullptr);
    sigaction(SIGTERM, &previousTerm, nullptr);
    const int fd = writeFd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
    if (readFd >= 0) {
        close(readFd);
    }
}

}  // namespace fxhost
