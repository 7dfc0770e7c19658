#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ClientQueueSender.h"
#include "bridge/TembroClient.h"
#include "link/TembroCommunicator.h"
#include "protocol/ClientTable.h"
#include "tests/communicator/support/CoprocessorPty.h"
#include "tests/support/TempDir.h"

// A running dispatcher on a pseudo-terminal, and client endpoints on socket
// pairs in a scratch directory, named as the daemon names them, whose
// queues a running sender drains (those made by addClient). The clients
// outlive the dispatcher's receive thread and the sender, which may call
// into them until TearDown stops them.
class ClientBridgeFixture : public ::testing::Test {
  protected:
    // Generous bound for what must come: the tests may run under an emulator
    // or a sanitizer on a loaded machine.
    static constexpr int kWaitMs = 30000;

    ClientBridgeFixture();
    void SetUp() override;
    void TearDown() override;

    // A client the daemon's table does not have, with the same path pattern.
    static tembro::LocalClient otherClient(const char* name) {
        return {name, tembro::LocalClient::Speaks::Frames, 0};
    }

    std::string destPath(const tembro::LocalClient& client) const {
        return client.ownSocketPath(scratch.path());
    }
    std::string bindPath(const tembro::LocalClient& client) const {
        return client.daemonSocketPath(scratch.path());
    }

    // A started client endpoint of class T on the socket pair of `client`,
    // with `client`'s standing types.
    template <typename T = TembroClient>
    T& addClient(const tembro::LocalClient& client) {
        auto endpoint = std::make_unique<T>(destPath(client), bindPath(client), communicator,
                                            client.standingTypes());
        T& ref = *endpoint;
        endpoints.push_back(std::move(endpoint));
        // Served once started: the sender's thread already runs.
        ref.start();
        queueSender.serve(ref.outlet());
        return ref;
    }

    // Lets the co-processor read `requestLength` bytes and answer with
    // `reply` (nothing when empty) while `client` carries out one request.
    // Returns what the co-processor read; `output` gets what was printed.
    std::vector<uint8_t> exchange(TembroClient& client, size_t requestLength,
                                  const std::vector<uint8_t>& reply, std::string& output);

    tembro::test::TempDir scratch{"tcb"};
    CoprocessorPty pty;
    std::vector<std::unique_ptr<TembroClient>> endpoints;
    TembroCommunicator communicator;
    ClientQueueSender queueSender;
};
