#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/TembroClient.h"
#include "link/TembroCommunicator.h"
#include "protocol/ClientTable.h"

// The five client endpoints of the client table, started in a fresh
// temporary directory, each with a socket bound in its client process's
// place and one unbound socket to send requests from. The dispatcher is
// never started: no frame reaches the line. Removes its sockets and the
// directory when destroyed.
class ClientEndpoints {
  public:
    struct Endpoint {
        const tembro::LocalClient* client;
        std::unique_ptr<TembroClient> endpoint;
        // Bound at the client's own socket path.
        int processFd = -1;
        std::string daemonPath;
        std::string ownPath;
    };

    ClientEndpoints();
    ~ClientEndpoints();
    ClientEndpoints(const ClientEndpoints&) = delete;
    ClientEndpoints& operator=(const ClientEndpoints&) = delete;

    // Empty when all is in place, else what failed.
    const std::string& failure() const { return setUpFailure; }
    std::vector<Endpoint>& endpoints() { return all; }
    // Unbound: the datagrams it sends come from no path.
    int senderFd() const { return sender; }

  private:
    std::string dir;
    TembroCommunicator dispatcher;
    std::vector<Endpoint> all;
    int sender = -1;
    std::string setUpFailure;
};
