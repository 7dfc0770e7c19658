#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/support/DaemonFixture.h"
#include "tests/support/LocalClientSocket.h"

namespace tembro::test {

// The daemon against the simulator, with the test playing the processes of
// the daemon's local clients on their built-in socket paths.
class ClientsFixture : public DaemonFixture {
  protected:
    // Removes sockets an earlier run left at the clients' paths, then starts
    // the simulator.
    void SetUp() override;

    // Binds the sockets of the client processes this test plays (all of
    // them unless it says otherwise), then starts the daemon and waits until
    // its receive thread reads frames and its sockets are bound. Every socket
    // a test listens on exists before anything can be sent to it; a client
    // left out has no process behind its path.
    void startDaemon(const std::vector<std::string>& processes = allClients());

    // The socket of a client process bound by startDaemon.
    LocalClientSocket& client(const std::string& name);
    // One datagram from `name`'s process to the daemon; 0 or the errno.
    int request(const std::string& name, const std::vector<uint8_t>& bytes);

    // The daemon's counters by name, through `tembroclient stats` ("-" reads
    // -1); empty when the tool fails.
    using Counters = std::map<std::string, long long>;
    Counters stats();
    // Waits until the counter `name` reaches at least `value`.
    bool waitForCounter(const std::string& name, long long value);

    // The names of the daemon's clients, and the paths of a client's own
    // socket and of the daemon's socket for it; an unknown name throws.
    static std::vector<std::string> allClients();
    static std::string ownPath(const std::string& client);
    static std::string daemonPath(const std::string& client);

    std::map<std::string, std::unique_ptr<LocalClientSocket>> sockets;
};

}  // namespace tembro::test
