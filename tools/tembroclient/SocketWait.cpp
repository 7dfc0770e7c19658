/*
 * Polls before it reads, so that a timeout, a closed stream and an error come back as different
 * values.
 */
#include "tools/tembroclient/SocketWait.h"

#include <poll.h>
#include <sys/socket.h>

long SocketWait::receive(int fd, uint8_t* buf, size_t size, int timeoutMs) {
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, timeoutMs);
    if (ready == 0) {
        return kNothing;
    }
    if (ready < 0) {
        return -1;
    }
    return static_cast<long>(recv(fd, buf, size, 0));
}
