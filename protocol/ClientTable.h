#pragma once

// The daemon's five local clients: who they are, how their socket pair is
// named under the socket directory, what they speak and which message types
// reach them unasked. For the processes on the other side this table is the
// daemon's whole socket interface.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/LinkProtocol.h"

namespace tembro {

struct LocalClient {
    enum class Speaks { Frames, Payloads };

    const char* name;
    // Frames: each datagram is a whole link frame, both ways. Payloads: the
    // border router's bare payloads (see message::kBorderRouterRequest).
    Speaks speaks;
    // The message type forwarded to this client whenever it comes; 0 for none.
    uint16_t standingType;

    // The client's own socket, which the daemon sends to ("tc_2_NAME").
    std::string ownSocketPath(const std::string& dir) const { return dir + "/tc_2_" + name; }
    // The socket the daemon binds and receives the client's datagrams on
    // ("NAME_2_tc").
    std::string daemonSocketPath(const std::string& dir) const {
        return dir + "/" + name + "_2_tc";
    }
    std::vector<uint16_t> standingTypes() const {
        return standingType != 0 ? std::vector<uint16_t>{standingType} : std::vector<uint16_t>{};
    }
};

namespace clients {
inline constexpr LocalClient kC1{"c1", LocalClient::Speaks::Frames, 0};
inline constexpr LocalClient kKvp{"kvp", LocalClient::Speaks::Frames, message::kKvpEvent};
inline constexpr LocalClient kArq{"arq", LocalClient::Speaks::Frames, 0};
inline constexpr LocalClient kSys{"sys", LocalClient::Speaks::Frames, 0};
inline constexpr LocalClient kOtbr{"otbr", LocalClient::Speaks::Payloads,
                                   message::kBorderRouterData};

// In registration order, which is the order of binding and of polling.
inline constexpr LocalClient kAll[] = {kC1, kKvp, kArq, kOtbr, kSys};

// The entry of `name`, or nullptr when the daemon has no such client.
inline const LocalClient* find(const std::string& name) {
    for (const LocalClient& client : kAll) {
        if (name == client.name) {
            return &client;
        }
    }
    return nullptr;
}
}  // namespace clients

// Local processes in this group may talk to the daemon.
inline constexpr const char* kClientGroupName = "tembro";
// The user the daemon runs as under its service unit.
inline constexpr const char* kDaemonUserName = "tembro";

}  // namespace tembro
