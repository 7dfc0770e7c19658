#include "tools/tembroclient/ClientCommandLine.h"

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "toolcli/ToolCommandLine.h"
#include "tools/common/Hex.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Each byte takes a blank and two digits, 0x0a becoming " 0a", which with the terminator fills the
// 4 characters.
void appendHex(std::string& out, const uint8_t* data, size_t len) {
    char byte[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, " %02x", data[i]);
        out += byte;
    }
}

std::string clientList() {
    std::string list;
    for (const tembro::LocalClient& known : tembro::clients::kAll) {
        list += list.empty() ? "" : ", ";
        list += known.name;
    }
    return list;
}

// One hour. The limit also keeps the value small enough for the cast to int.
constexpr long kMaxWaitMs = 3600000;

}  // namespace

bool ClientCommandLine::isKnownClient(const std::string& name) {
    return tembro::clients::find(name) != nullptr;
}

// False for an unknown name too; isKnownClient() tells the two cases apart.
bool ClientCommandLine::speaksPayloads(const std::string& name) {
    const tembro::LocalClient* client = tembro::clients::find(name);
    return client != nullptr && client->speaks == tembro::LocalClient::Speaks::Payloads;
}

int ClientCommandLine::parse(int argc, const char* const argv[],
                             const std::string& defaultSocketDir, ClientOptions& options,
                             std::ostream& out, std::ostream& err) {
    // Reset before the options are registered, since the help takes its default wait from `waitMs`
    // and an earlier parse must leave nothing behind.
    options = ClientOptions{};
    options.socketDir = defaultSocketDir;
    ToolCommandLine line(
        "tembroclient",
        "Talks to tembrocommd as one of its local clients: " + clientList() +
            ".\n"
            "  tembroclient [-d DIR] [-w MS] CLIENT HEX...\n"
            "      sends one request and prints every datagram until the reply comes\n"
            "  tembroclient [-d DIR] -l CLIENT\n"
            "      prints every frame the daemon sends until interrupted\n"
            "  tembroclient [-d DIR] stats [--json] | capture [-w FILE|-]\n"
            "      the daemon's counters, or a capture of the link (see stats --help)",
        "HEX is a whole frame (type, length, payload), or for otbr the bare payload:\n"
        "pairs of hex digits, blanks and colons allowed, \"\" for an empty datagram.\n"
        "Exit status: 0 reply received (or listen ended), 2 no reply in time or bad\n"
        "use, 1 error (daemon not running, no permission).");
    CLI::App& app = line.app();
    std::string wait;
    std::vector<std::string> hex;
    app.add_option("-d", options.socketDir, "Socket directory")
        ->type_name("DIR")
        ->default_str(defaultSocketDir);
    app.add_option("-w", wait, "How long to wait for the reply")
        ->type_name("MS")
        ->default_str(std::to_string(options.waitMs));
    app.add_flag("-l", options.listen, "Print every frame the daemon sends until interrupted");
    app.add_option("CLIENT", options.client, "One of " + clientList())->required();
    app.add_option("HEX", hex, "The request");
    return line.parse(argc, argv, out, err, [&]() -> std::string {
        if (app.count("-w") > 0) {
            char* end = nullptr;
            const long ms = std::strtol(wait.c_str(), &end, 10);
            // `end` stops at the first character strtol cannot use, so "100x" is refused. A number
            // too big for long is clamped, and the clamped value fails the range check.
            if (wait.empty() || *end != '\0' || ms < 0 || ms > kMaxWaitMs) {
                return "bad wait '" + wait + "': milliseconds from 0 to " +
                       std::to_string(kMaxWaitMs);
            }
            options.waitMs = static_cast<int>(ms);
        }
        if (!isKnownClient(options.client)) {
            return "unknown client '" + options.client + "': one of " + clientList();
        }
        if (options.listen) {
            return hex.empty() ? "" : "listen mode takes no request";
        }
        // No argument and an empty one differ: "" leaves one empty string in `hex`, which joins to
        // a single blank and parses to zero bytes.
        if (hex.empty()) {
            return "no request given (use \"\" for an empty datagram)";
        }
        std::string joined;
        for (const std::string& part : hex) {
            joined += part;
            // The blank keeps a byte from being pieced together out of two arguments: "0" and "1"
            // become "0 1 " and are refused, not read as 0x01. Error positions count in this
            // joined text.
            joined += ' ';
        }
        options.haveRequest = true;
        std::string error;
        return Hex::parse(joined, options.request, &error) ? "" : error;
    });
}

std::string ClientCommandLine::ownPath(const ClientOptions& options) {
    const tembro::LocalClient* client = tembro::clients::find(options.client);
    return client != nullptr ? client->ownSocketPath(options.socketDir) : std::string();
}

std::string ClientCommandLine::daemonPath(const ClientOptions& options) {
    const tembro::LocalClient* client = tembro::clients::find(options.client);
    return client != nullptr ? client->daemonSocketPath(options.socketDir) : std::string();
}

int ClientCommandLine::replyTypeOf(const std::vector<uint8_t>& request) {
    if (request.size() < 2) {
        // Too short to hold a type; -1 equals no two-byte type, so describe() then labels nothing
        // a reply.
        return -1;
    }
    return tembro::frame::replyType(tembro::frame::readType(request.data()));
}

std::string ClientCommandLine::describe(const uint8_t* data, size_t len, bool payloads,
                                        int expectedReply) {
    char head[96];
    std::string line;
    // Bare payloads have no header to read, and fewer than 4 bytes cannot hold one, so both forms
    // print only the size and the bytes.
    if (payloads) {
        std::snprintf(head, sizeof head,
                      "payload of 0x%04X, %zu bytes:", tembro::message::kBorderRouterData, len);
        line = head;
    } else if (len < 4) {
        std::snprintf(head, sizeof head, "short datagram, %zu bytes:", len);
        line = head;
    } else {
        const unsigned type = tembro::frame::readType(data);
        const unsigned declared = tembro::frame::readPayloadLength(data);
        const char* kind = static_cast<int>(type) == expectedReply ? "reply" : "frame";
        std::snprintf(head, sizeof head, "%s type 0x%04X, payload %u bytes", kind, type, declared);
        line = head;
        // For 7 bytes that declare 5 of payload this adds "(datagram holds 3)". The subtraction
        // cannot wrap, as shorter datagrams were handled above.
        if (declared != len - 4) {
            std::snprintf(head, sizeof head, " (datagram holds %zu)", len - 4);
            line += head;
        }
        line += ':';
    }
    appendHex(line, data, len);
    return line;
}
