#include "platform/fxhost/LiveOrigin.h"

#include <gtest/gtest.h>

namespace {

using fxhost::LiveOrigin;

TEST(LiveOriginTest, OnlyTheServersOwnAddressAndPageAreAnswered) {
    struct Case {
        const char* listen;
        int port;
        const char* host;
        const char* origin;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080", nullptr, true},
        {"127.0.0.1", 8080, "localhost:8080", nullptr, true},
        {"127.0.0.1", 8080, "LocalHost:8080", "http://localhost:8080", true},
        {"127.0.0.1", 8080, "127.0.0.1:8080", "http://127.0.0.1:8080", true},
        // No Host, another port, no port, a name of somebody else's
        // (rebinding), a name that only ends like ours.
        {"127.0.0.1", 8080, nullptr, nullptr, false},
        {"127.0.0.1", 8080, "127.0.0.1:8081", nullptr, false},
        {"127.0.0.1", 8080, "127.0.0.1", nullptr, false},
        {"127.0.0.1", 8080, "attacker.example:8080", nullptr, false},
        {"127.0.0.1", 8080, "localhost.attacker.example:8080", nullptr, false},
        {"127.0.0.1", 8080, "127.0.0.1:8080@attacker.example", nullptr, false},
        // A page of another origin, whatever Host it reached.
        {"127.0.0.1", 8080, "127.0.0.1:8080", "http://attacker.example", false},
        {"127.0.0.1", 8080, "127.0.0.1:8080", "null", false},
        {"127.0.0.1", 8080, "127.0.0.1:8080", "https://127.0.0.1:8080", false},
        {"127.0.0.1", 8080, "127.0.0.1:8080", "http://localhost:8080", false},
        {"127.0.0.1", 8080, "127.0.0.1:8080", "http://127.0.0.1:8080/", false},
        // Another address it was told to listen on, IPv6 included.
        {"192.168.1.5", 8080, "192.168.1.5:8080", "http://192.168.1.5:8080", true},
        {"192.168.1.5", 8080, "192.168.1.6:8080", nullptr, false},
        {"[::1]", 8080, "[::1]:8080", "http://[::1]:8080", true},
        {"[::1]", 8080, "[::1]", nullptr, false},
        // A wildcard: any address in digits, still no name.
        {"0.0.0.0", 8080, "192.168.1.5:8080", "http://192.168.1.5:8080", true},
        {"0.0.0.0", 8080, "[fe80::1]:8080", nullptr, true},
        {"0.0.0.0", 8080, "lighting.local:8080", nullptr, false},
        {"0.0.0.0", 8080, "0x7f000001:8080", nullptr, false},
        // HTTP's own port is left out of Host by browsers.
        {"127.0.0.1", 80, "127.0.0.1", "http://127.0.0.1", true},
        {"127.0.0.1", 80, "127.0.0.1:80", nullptr, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.admitted, LiveOrigin(c.listen, c.port).admits(c.host, c.origin))
            << "listening on " << c.listen << ":" << c.port << ", Host "
            << (c.host ? c.host : "(none)") << ", Origin " << (c.origin ? c.origin : "(none)");
    }
}

TEST(LiveOriginTest, LoopbackIsThisMachineAlone) {
    for (const char* address : {"127.0.0.1", "127.1.2.3", "localhost", "[::1]"}) {
        EXPECT_TRUE(LiveOrigin::loopback(address)) << address;
    }
    for (const char* address : {"0.0.0.0", "[::]", "192.168.1.5", "lighting.local", "128.0.0.1"}) {
        EXPECT_FALSE(LiveOrigin::loopback(address)) << address;
    }
}

}  // namespace
