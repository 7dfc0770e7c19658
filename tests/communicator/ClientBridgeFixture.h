#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoprocessorPty.h"
#include "TembroClient.h"
#include "TembroCommunicator.h"
#include "TempDir.h"

// A running dispatcher on a pseudo-terminal, and client endpoints on socket
// pairs in a scratch directory. The clients outlive the dispatcher's receive
// thread, which may call into them until TearDown stops it.
class ClientBridgeFixture : public ::testing::Test {
  protected:
    ClientBridgeFixture();
    void SetUp() override;
    void TearDown() override;

    std::string destPath(const std::string& name) const { return scratch.file("tc_2_" + name); }
    std::string bindPath(const std::string& name) const { return scratch.file(name + "_2_tc"); }

    // A started client of class T named `name` on its socket pair.
    template <typename T = TembroClient>
    T& addClient(const std::string& name, std::vector<uint16_t> types = {}) {
        auto client =
            std::make_unique<T>(destPath(name), bindPath(name), communicator, std::move(types));
        T& ref = *client;
        clients.push_back(std::move(client));
        ref.start();
        return ref;
    }

    // Lets the co-processor read `requestLength` bytes and answer with
    // `reply` (nothing when empty) while `client` carries out one request.
    // Returns what the co-processor read; `output` gets what was printed.
    std::vector<uint8_t> exchange(TembroClient& client, size_t requestLength,
                                  const std::vector<uint8_t>& reply, std::string& output);

    tembro::test::TempDir scratch{"tcb"};
    CoprocessorPty pty;
    std::vector<std::unique_ptr<TembroClient>> clients;
    TembroCommunicator communicator;
};
