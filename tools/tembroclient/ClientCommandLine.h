#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// What the client command line is asked to do, and the pure parts of it
// (arguments, hex, the printed line) kept apart from the sockets.
struct ClientOptions {
    std::string client;
    std::string socketDir;
    bool listen = false;
    // Set when the request's hex was given (it may be empty).
    bool haveRequest = false;
    std::vector<uint8_t> request;
    int waitMs = 1000;
};

class ClientCommandLine {
  public:
    // The five clients the daemon serves.
    static bool isKnownClient(const std::string& name);
    // The border router speaks bare payloads; the others whole frames.
    static bool speaksPayloads(const std::string& name);

    // Fills `options` from argv. Returns ToolCommandLine::kProceed, or the
    // exit status after printing the help or version to `out` or the refusal
    // to `err`.
    static int parse(int argc, const char* const argv[], const std::string& defaultSocketDir,
                     ClientOptions& options, std::ostream& out, std::ostream& err);

    // The socket the client binds (the daemon sends there) and the one the
    // daemon binds (the client sends there); empty for an unknown client.
    static std::string ownPath(const ClientOptions& options);
    static std::string daemonPath(const ClientOptions& options);

    // Type of the reply the daemon routes back for `request`: its type with
    // the top bit flipped; -1 when the request has no whole type.
    static int replyTypeOf(const std::vector<uint8_t>& request);

    // One printed line for a received datagram. `expectedReply` is the reply
    // type waited for, or -1 when none.
    static std::string describe(const uint8_t* data, size_t len, bool payloads, int expectedReply);
};
