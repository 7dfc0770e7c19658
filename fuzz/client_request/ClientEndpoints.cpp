/*
 * Builds both ends of a datagram exchange for each client in the table: the daemon's endpoint
 * object and a plain socket bound at the client's own path. The paths are made from one new
 * temporary directory, and the endpoints share one dispatcher. A step found to have failed leaves
 * its reason in setUpFailure, to be read before the endpoints are used.
 */
#include "fuzz/client_request/ClientEndpoints.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "bridge/TembroClientOTBR.h"

namespace {

int boundSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ClientEndpoints::ClientEndpoints() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. On failure
    // dir stays empty, which tells the destructor that there is no directory to remove.
    char pattern[] = "/tmp/tembro-fuzz-clients-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        setUpFailure = "no temporary directory";
        return;
    }
    dir = pattern;
    sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        Endpoint e;
        e.client = &client;
        e.daemonPath = client.daemonSocketPath(dir);
        e.ownPath = client.ownSocketPath(dir);
        if (client.speaks == tembro::LocalClient::Speaks::Payloads) {
            e.endpoint = std::make_unique<TembroClientOTBR>(e.ownPath, e.daemonPath, dispatcher,
                                                            client.standingTypes());
        } else {
            e.endpoint = std::make_unique<TembroClient>(e.ownPath, e.daemonPath, dispatcher,
                                                        client.standingTypes());
        }
        e.endpoint->start();
        e.processFd = boundSocket(e.ownPath);
        if (e.processFd < 0) {
            setUpFailure = "could not bind " + e.ownPath;
        }
        all.push_back(std::move(e));
    }
    if (sender < 0) {
        setUpFailure = "no socket to send from";
    }
}

ClientEndpoints::~ClientEndpoints() {
    for (Endpoint& e : all) {
        // The endpoint goes before its socket files are unlinked, and the files go before rmdir,
        // which only removes an empty directory.
        e.endpoint.reset();
        if (e.processFd >= 0) {
            close(e.processFd);
        }
        unlink(e.daemonPath.c_str());
        unlink(e.ownPath.c_str());
    }
    if (sender >= 0) {
        close(sender);
    }
    if (!dir.empty()) {
        rmdir(dir.c_str());
    }
}
