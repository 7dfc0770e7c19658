// The live view's web server in the real fxhost, reached over real HTTP and
// WebSocket connections: which requests it answers, how many viewers it
// takes, and what idle connections cost it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using tembro::test::ChildProcess;

namespace {

// Generous: the server may run under a sanitizer on a loaded machine.
constexpr std::chrono::seconds kWait{30};

// One connection to the server, spoken to byte for byte.
class Peer {
  public:
    explicit Peer(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Peer() { close(fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // A request for `path` with these headers (each "Name: value"); the
    // status of the answer, 0 when none came.
    int request(const std::string& path, const std::vector<std::string>& headers) {
        std::string text = "GET " + path + " HTTP/1.1\r\n";
        for (const std::string& header : headers) {
            text += header + "\r\n";
        }
        if (!connected || !send(text + "\r\n")) {
            return 0;
        }
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            if (!more(kWait)) {
                return 0;
            }
        }
        const size_t end = buffer.find("\r\n\r\n") + 4;
        head = buffer.substr(0, end);
        buffer.erase(0, end);
        return head.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(head.c_str() + 9) : 0;
    }
    // The WebSocket of the live view, as a page of `origin` on `host` opens
    // it; the status of the answer (101: open).
    int openWebSocket(const std::string& host, const std::string& origin) {
        return request(
            "/live",
            {"Host: " + host, "Origin: " + origin, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
    }
    // The next message of the WebSocket: its opcode (1 text, 2 binary, 8
    // close) and payload; nullopt when none came.
    std::optional<std::pair<int, std::string>> message() {
        while (buffer.size() < 2 || buffer.size() < frameLength()) {
            if (!more(kWait)) {
                return std::nullopt;
            }
        }
        const size_t length = frameLength();
        const size_t start = length - payloadLength();
        std::pair<int, std::string> got{buffer[0] & 0x0F, buffer.substr(start, length - start)};
        buffer.erase(0, length);
        return got;
    }
    // A close from this end, masked as a page's frames are.
    bool sendClose() { return send(std::string("\x88\x80\x00\x00\x00\x00", 6)); }
    // Whether the server ends the connection within `timeout`.
    bool closedWithin(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!more(deadline - std::chrono::steady_clock::now())) {
                return ended;
            }
        }
        return false;
    }

    bool connected = false;
    std::string head;

  private:
    // Reads what comes within `timeout`; false when nothing did.
    bool more(std::chrono::nanoseconds timeout) {
        pollfd readable{fd, POLLIN, 0};
        const int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        if (poll(&readable, 1, ms > 0 ? ms : 0) <= 0) {
            return false;
        }
        char chunk[8192];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }
    uint64_t payloadLength() const {
        const uint64_t seven = static_cast<uint8_t>(buffer[1]) & 0x7F;
        if (seven < 126) {
            return seven;
        }
        if (seven == 126) {
            return buffer.size() < 4 ? 0
                                     : uint64_t{static_cast<uint8_t>(buffer[2])} << 8 |
                                           static_cast<uint8_t>(buffer[3]);
        }
        uint64_t length = 0;
        for (size_t i = 2; i < 10 && i < buffer.size(); ++i) {
            length = length << 8 | static_cast<uint8_t>(buffer[i]);
        }
        return length;
    }
    size_t frameLength() const {
        const uint64_t seven = static_cast<uint8_t>(buffer[1]) & 0x7F;
        const size_t header = seven < 126 ? 2 : seven == 126 ? 4 : 10;
        return buffer.size() < header ? SIZE_MAX : header + payloadLength();
    }

    int fd = -1;
    bool ended = false;
    std::string buffer;
};

class LiveServerTest : public ::testing::Test {
  protected:
    // fxhost serving on `address`, for as long as the test needs: ten
    // minutes of recorded bins replayed, which cost nothing to make ready
    // (a signal is rendered whole before the run).
    void serve(const std::string& address = "127.0.0.1") {
        const std::string recording = scratch.file("bins");
        {
            std::ofstream out(recording, std::ios::binary);
            out << "fxhost-bins 1 fps 30\n";
            for (int frame = 0; frame < 30 * 600; ++frame) {
                for (int bin = 0; bin < 32; ++bin) {
                    out.put(static_cast<char>((frame + bin * 8) % 256));
                }
            }
        }
        ASSERT_TRUE(fxhost.start(
            "fxhost",
            {PLUGIN_PATH, "--layout", std::string(TEMBRO_TEST_SOURCE_DIR) + "/layouts/wall30.json",
             "--replay", recording, "--serve", address + ":0"},
            {}, ChildProcess::Collect::OutputAndErrors));
        const std::optional<size_t> line = fxhost.output().waitFor("live view: http://", kWait);
        ASSERT_TRUE(line) << "fxhost did not serve:\n" << joined(fxhost.output().lines());
        const std::string url = fxhost.output().lines()[*line];
        port = std::atoi(url.c_str() + url.rfind(':') + 1);
        own = "127.0.0.1:" + std::to_string(port);
    }

    // A viewer as the page opens it: the WebSocket, then the set-up.
    std::unique_ptr<Peer> viewer() {
        auto peer = std::make_unique<Peer>(port);
        if (peer->openWebSocket(own, "http://" + own) != 101) {
            return nullptr;
        }
        const auto setup = peer->message();
        return setup && setup->first == 1 ? std::move(peer) : nullptr;
    }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }

    tembro::test::TempDir scratch{"tembro-live"};
    ChildProcess fxhost;
    int port = 0;
    std::string own;
};

TEST_F(LiveServerTest, AnswersItsOwnPageAndRefusesOtherHostsAndOrigins) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::string localhost = "localhost:" + std::to_string(port);
    struct Case {
        const char* what;
        std::string path;
        std::vector<std::string> headers;
        int status;
    };
    const Case pages[] = {
        {"the page", "/", {"Host: " + own}, 200},
        {"the page by name", "/", {"Host: " + localhost}, 200},
        {"its script, for the page itself",
         "/live.js",
         {"Host: " + own, "Origin: http://" + own},
         200},
        {"another name that leads here (DNS rebinding)",
         "/",
         {"Host: attacker.example:" + std::to_string(port)},
         403},
        {"a page of another site",
         "/live.js",
         {"Host: " + own, "Origin: http://attacker.example"},
         403},
    };
    for (const Case& c : pages) {
        Peer peer(port);
        EXPECT_EQ(c.status, peer.request(c.path, c.headers)) << c.what << "\n" << peer.head;
    }

    struct Socket {
        const char* what;
        std::string host;
        std::string origin;
        int status;
    };
    const Socket sockets[] = {
        {"a page of another site", own, "http://attacker.example", 403},
        {"a page of another site through a name of its own",
         "attacker.example:" + std::to_string(port),
         "http://attacker.example:" + std::to_string(port), 403},
        {"a page of the same machine under another name", own, "http://" + localhost, 403},
        {"the page by name", localhost, "http://" + localhost, 101},
        {"the page", own, "http://" + own, 101},
    };
    for (const Socket& s : sockets) {
        Peer peer(port);
        EXPECT_EQ(s.status, peer.openWebSocket(s.host, s.origin)) << s.what << "\n" << peer.head;
        if (s.status == 101) {
            const auto setup = peer.message();
            ASSERT_TRUE(setup) << s.what;
            EXPECT_EQ(1, setup->first) << "the set-up comes first, as text";
        } else {
            EXPECT_TRUE(peer.closedWithin(kWait)) << s.what;
        }
    }
}

TEST_F(LiveServerTest, ViewersBeyondTheCapAreToldWhyAndALeavingOneMakesRoom) {
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<std::unique_ptr<Peer>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(viewer());
        ASSERT_TRUE(viewers.back()) << "viewer " << i + 1;
    }
    {
        Peer ninth(port);
        ASSERT_EQ(101, ninth.openWebSocket(own, "http://" + own));
        const auto refusal = ninth.message();
        ASSERT_TRUE(refusal);
        ASSERT_EQ(8, refusal->first) << "a close";
        ASSERT_GE(refusal->second.size(), 2u);
        EXPECT_EQ(1013, static_cast<uint8_t>(refusal->second[0]) << 8 |
                            static_cast<uint8_t>(refusal->second[1]))
            << "try again later";
        EXPECT_EQ("the live view has 8 viewers, its most: try again when one leaves",
                  refusal->second.substr(2));
        ninth.sendClose();
        EXPECT_TRUE(ninth.closedWithin(kWait));
    }
    // One leaves: once the server has seen it go, the next one is served.
    viewers.front()->sendClose();
    EXPECT_TRUE(viewers.front()->closedWithin(kWait));
    viewers.erase(viewers.begin());
    std::unique_ptr<Peer> next;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!next && std::chrono::steady_clock::now() < deadline) {
        next = viewer();
    }
    ASSERT_TRUE(next) << "no room after a viewer left";
    const auto frame = next->message();
    ASSERT_TRUE(frame);
    EXPECT_EQ(2, frame->first) << "and it gets the frames";
}

TEST_F(LiveServerTest, IdleConnectionsGiveTheirWorkersBack) {
    ASSERT_NO_FATAL_FAILURE(serve());
    // Every viewer there, each holding a worker, and more idle connections
    // than the workers left.
    std::vector<std::unique_ptr<Peer>> viewers;
    for (int i = 0; i < 8; ++i) {
        viewers.push_back(viewer());
        ASSERT_TRUE(viewers.back());
    }
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<Peer>(port));
        ASSERT_TRUE(idle.back()->connected);
    }
    // The page is still served, once idle connections are let go: in a few
    // seconds, not in the half minute the web server would wait unasked.
    const auto asked = std::chrono::steady_clock::now();
    Peer page(port);
    EXPECT_EQ(200, page.request("/", {"Host: " + own}));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    for (auto& connection : idle) {
        EXPECT_TRUE(connection->closedWithin(kWait)) << "an idle connection was kept";
    }
}

TEST_F(LiveServerTest, ServingBeyondThisMachineIsSaidInAWarning) {
    ASSERT_NO_FATAL_FAILURE(serve("0.0.0.0"));
    EXPECT_TRUE(fxhost.output().waitFor(
        "fxhost: warning: the live view on 0.0.0.0:" + std::to_string(port) +
            " is open to other machines: whoever reaches it sees the spectrum of the input",
        kWait));
    // Reached by its address in digits, not by a name.
    Peer byAddress(port);
    EXPECT_EQ(200, byAddress.request("/", {"Host: " + own}));
    Peer byName(port);
    EXPECT_EQ(403, byName.request("/", {"Host: attacker.example:" + std::to_string(port)}));

    ChildProcess loopback;
    ASSERT_TRUE(loopback.start(
        "fxhost",
        {PLUGIN_PATH, "--layout", std::string(TEMBRO_TEST_SOURCE_DIR) + "/layouts/wall30.json",
         "--signal", "beat", "--frames", "3", "--serve", "127.0.0.1:0"},
        {}, ChildProcess::Collect::OutputAndErrors));
    EXPECT_EQ(std::optional(0), loopback.waitForExit(kWait));
    EXPECT_EQ(0u, loopback.output().count("warning"));
}

}  // namespace
