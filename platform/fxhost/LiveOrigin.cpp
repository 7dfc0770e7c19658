/*
 * Decides from the Host and Origin headers whether a request is answered. Host is split into name
 * and port, which must both fit the server, and Origin, if present, must then repeat that Host.
 * Both sides are lowered before they are compared as text.
 */
#include "platform/fxhost/LiveOrigin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace fxhost {

namespace {

std::string lower(std::string text) {
    // Taken as unsigned char because tolower() is undefined for negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An IPv4 address in dotted decimal, or an IPv6 one in brackets.
bool ipLiteral(const std::string& host) {
    unsigned char bytes[16];
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton() wants the address without its brackets.
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

}  // namespace

// `wildcard` reads `address`, so `address` must stay declared before it. `port` is the one really
// bound, which matters when a free port was asked for.
LiveOrigin::LiveOrigin(std::string listenAddress, int port)
    : address(lower(std::move(listenAddress))),
      portText(std::to_string(port)),
      wildcard(address == "0.0.0.0" || address == "[::]" || address == "::") {}

bool LiveOrigin::admits(const char* host, const char* origin) const {
    if (host == nullptr || !hostAdmitted(lower(host))) {
        return false;
    }
    // An Origin of "null" fails here, unlike an absent one.
    return origin == nullptr || lower(origin) == "http://" + lower(host);
}

bool LiveOrigin::hostAdmitted(const std::string& host) const {
    // The port is the part after the last colon, outside an IPv6 address's
    // brackets; browsers leave out HTTP's own, 80.
    size_t colon = host.rfind(':');
    // In "[::1]" a bracket follows the last colon, so there is no port; in "[::1]:8080" none does.
    if (colon == std::string::npos || host.find(']', colon) != std::string::npos) {
        colon = host.size();
        if (portText != "80") {
            return false;
        }
    } else if (host.compare(colon + 1, std::string::npos, portText) != 0) {
        return false;
    }
    // Brackets stay part of the name, so an IPv6 `address` matches only if it was given with them.
    const std::string name = host.substr(0, colon);
    return name == address || name == "localhost" || name == "127.0.0.1" ||
           (wildcard && ipLiteral(name));
}

bool LiveOrigin::loopback(const std::string& listenAddress) {
    const std::string name = lower(listenAddress);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, name.c_str(), bytes) == 1) {
        return bytes[0] == 127;
    }
    return name == "localhost" || name == "[::1]" || name == "::1";
}

}  // namespace fxhost
