/*
 * Plays the daemon's local clients in a test: it binds their socket paths, starts the simulator
 * and then the daemon, and sends datagrams as those clients. SetUp has to run before startDaemon,
 * whose syncLink needs the running simulator. startDaemon fills `sockets`, which client and
 * request then look names up in. Counters are read from outside, by running a separate tool for
 * each reading.
 */
#include "tests/e2e/support/ClientsFixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/TembroConfig.h"
#include "protocol/ClientTable.h"
#include "tests/support/ChildProcess.h"

namespace tembro::test {

namespace {

// Throws instead of returning null, so a mistyped client name fails with that name in the message.
const LocalClient& entry(const std::string& name) {
    const LocalClient* client = clients::find(name);
    if (client == nullptr) {
        throw std::invalid_argument("the daemon has no client " + name);
    }
    return *client;
}

// Whether a bound socket is behind `path`: a datagram socket connects only to
// a live one, and sends nothing by connecting.
bool socketIsLive(const std::string& path) {
    // If socket() fails, connect on -1 fails too: the path counts as not live and the caller polls
    // again.
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    return live;
}

}  // namespace

void ClientsFixture::SetUp() {
    DaemonFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one has
    // to stop itself.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    for (const LocalClient& client : clients::kAll) {
        unlink(client.ownSocketPath(kTembroSocketDir).c_str());
        unlink(client.daemonSocketPath(kTembroSocketDir).c_str());
    }
    startSim();
}

void ClientsFixture::startDaemon(const std::vector<std::string>& processes) {
    for (const std::string& name : processes) {
        sockets[name] = std::make_unique<LocalClientSocket>(ownPath(name));
    }
    DaemonFixture::startDaemon();
    ASSERT_FALSE(HasFatalFailure());
    syncLink();
    ASSERT_FALSE(HasFatalFailure());
    // The link comes up before the clients are bound: wait until each path
    // has a live socket behind it (a file left by an earlier run refuses
    // connections until the daemon has bound it anew).
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // One deadline covers the whole table, including clients this test does not play.
    for (const LocalClient& client : clients::kAll) {
        while (!socketIsLive(client.daemonSocketPath(kTembroSocketDir))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

LocalClientSocket& ClientsFixture::client(const std::string& name) {
    const auto found = sockets.find(name);
    if (found == sockets.end()) {
        throw std::logic_error(name + " has no process in this test (see startDaemon)");
    }
    return *found->second;
}

int ClientsFixture::request(const std::string& name, const std::vector<uint8_t>& bytes) {
    return client(name).sendTo(daemonPath(name), bytes);
}

ClientsFixture::Counters ClientsFixture::stats() {
    ChildProcess tool;
    // On a timeout waitForExit gives an empty optional, which also differs from 0, so a hanging
    // tool ends in the empty map like a failing one.
    if (!tool.start("tembroclient", {"stats"}) || tool.waitForExit(kWait) != 0) {
        return {};
    }
    Counters counters;
    for (const std::string& line : tool.output().lines()) {
        std::istringstream in(line);
        std::string name;
        std::string value;
        in >> name >> value;
        counters[name] = value == "-" ? -1 : std::stoll(value);
    }
    return counters;
}

bool ClientsFixture::waitForCounter(const std::string& name, long long value) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // A missing counter reads 0 through operator[], as does every counter when the tool
        // failed, so with a positive `value` the loop simply asks again.
        if (stats()[name] >= value) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::vector<std::string> ClientsFixture::allClients() {
    std::vector<std::string> names;
    for (const LocalClient& client : clients::kAll) {
        names.push_back(client.name);
    }
    return names;
}

std::string ClientsFixture::ownPath(const std::string& client) {
    return entry(client).ownSocketPath(kTembroSocketDir);
}

std::string ClientsFixture::daemonPath(const std::string& client) {
    return entry(client).daemonSocketPath(kTembroSocketDir);
}

}  // namespace tembro::test
