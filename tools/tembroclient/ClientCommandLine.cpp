#include "ClientCommandLine.h"

#include "Hex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kClients[] = {"c1", "kvp", "arq", "sys", "otbr"};

void appendHex(std::string& out, const uint8_t* data, size_t len) {
    char byte[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof byte, " %02x", data[i]);
        out += byte;
    }
}

}  // namespace

const char* ClientCommandLine::usage() {
    return "usage: tembroclient [-d DIR] [-w MS] CLIENT HEX...\n"
           "       tembroclient [-d DIR] -l CLIENT\n"
           "Talks to tembrocommd as one of its local clients: c1, kvp, arq, sys, otbr.\n"
           "  HEX    the request: a whole frame (type, length, payload), or for otbr\n"
           "         the bare payload; pairs of hex digits, blanks and colons allowed,\n"
           "         \"\" for an empty datagram\n"
           "  -w MS  how long to wait for the reply (default 1000)\n"
           "  -l     print every frame the daemon sends until interrupted\n"
           "  -d DIR socket directory (default: the daemon's built-in one)\n"
           "Exit status: 0 reply received (or listen ended), 2 no reply in time, 1 error.\n";
}

bool ClientCommandLine::isKnownClient(const std::string& name) {
    for (const char* known : kClients) {
        if (name == known)
            return true;
    }
    return false;
}

bool ClientCommandLine::parse(int argc, char* const argv[], const std::string& defaultSocketDir,
                              ClientOptions& options, std::string& error) {
    options = ClientOptions{};
    options.socketDir = defaultSocketDir;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return true;
        }
        if (arg == "-l") {
            options.listen = true;
        } else if (arg == "-d" || arg == "-w") {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            const std::string value = argv[++i];
            if (arg == "-d") {
                options.socketDir = value;
            } else {
                char* end = nullptr;
                const long ms = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || ms < 0 || ms > 3600000) {
                    error = "bad wait '" + value + "': milliseconds from 0 to 3600000";
                    return false;
                }
                options.waitMs = static_cast<int>(ms);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            error = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        error = "no client given";
        return false;
    }
    options.client = positional[0];
    if (!isKnownClient(options.client)) {
        error = "unknown client '" + options.client + "': one of c1, kvp, arq, sys, otbr";
        return false;
    }
    if (options.listen) {
        if (positional.size() > 1) {
            error = "listen mode takes no request";
            return false;
        }
        return true;
    }
    if (positional.size() < 2) {
        error = "no request given (use \"\" for an empty datagram)";
        return false;
    }
    std::string hex;
    for (size_t i = 1; i < positional.size(); ++i) {
        hex += positional[i];
        hex += ' ';
    }
    options.haveRequest = true;
    return Hex::parse(hex, options.request, &error);
}

std::string ClientCommandLine::ownPath(const ClientOptions& options) {
    return options.socketDir + "/tc_2_" + options.client;
}

std::string ClientCommandLine::daemonPath(const ClientOptions& options) {
    return options.socketDir + "/" + options.client + "_2_tc";
}

int ClientCommandLine::replyTypeOf(const std::vector<uint8_t>& request) {
    if (request.size() < 2) {
        return -1;
    }
    return (request[0] << 8 | request[1]) ^ 0x8000;
}

std::string ClientCommandLine::describe(const uint8_t* data, size_t len, bool payloads,
                                        int expectedReply) {
    char head[96];
    std::string line;
    if (payloads) {
        std::snprintf(head, sizeof head, "payload of 0x8901, %zu bytes:", len);
        line = head;
    } else if (len < 4) {
        std::snprintf(head, sizeof head, "short datagram, %zu bytes:", len);
        line = head;
    } else {
        const unsigned type = static_cast<unsigned>(data[0]) << 8 | data[1];
        const unsigned declared = static_cast<unsigned>(data[2]) << 8 | data[3];
        const char* kind = static_cast<int>(type) == expectedReply ? "reply" : "frame";
        std::snprintf(head, sizeof head, "%s type 0x%04X, payload %u bytes", kind, type, declared);
        line = head;
        if (declared != len - 4) {
            std::snprintf(head, sizeof head, " (datagram holds %zu)", len - 4);
            line += head;
        }
        line += ':';
    }
    appendHex(line, data, len);
    return line;
}
