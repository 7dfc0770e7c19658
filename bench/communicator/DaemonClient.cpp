/*
 * Passes datagrams over one bound socket and reduces its errors to false or -1; open() comes
 * first, as it also stores the destination.
 */
#include "bench/communicator/DaemonClient.h"

bool DaemonClient::open(const std::string& ownPath, const std::string& daemonSide) {
    std::string error;
    daemonPath = daemonSide;
    return socket.open(ownPath, error);
}

bool DaemonClient::send(const std::vector<uint8_t>& datagram) {
    std::string error;
    return socket.sendTo(daemonPath, datagram.data(), datagram.size(), error);
}

// A failed send skips the wait; any datagram received counts as the reply.
bool DaemonClient::exchange(const std::vector<uint8_t>& request, int timeoutMs) {
    return send(request) && receive(timeoutMs) >= 0;
}

long DaemonClient::receive(int timeoutMs) {
    const long n = socket.receive(buffer.data(), buffer.size(), timeoutMs);
    return n >= 0 ? n : -1;
}
