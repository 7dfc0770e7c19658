#pragma once

#include <string>

namespace fxhost {

// Which requests the live view answers: those addressed to the server
// itself and made by its own page. A page of another site open in the same
// browser can reach 127.0.0.1 too, and through a name it controls that it
// points at 127.0.0.1 (DNS rebinding) even as the same origin; so:
//
// - Host (every request) must name this server: the address it listens on,
//   localhost or 127.0.0.1, with its port. On a wildcard address (0.0.0.0,
//   ::) any IP address in digits goes too, since the server is then reached
//   by whichever address the viewer's machine uses, but still no other name:
//   names are what a rebinding uses.
// - Origin, where the browser sends one (always for a WebSocket, and for a
//   request one page makes of another site), must be the origin of that very
//   Host, "http://HOST".
//
// Names are compared without regard to case. No I/O: the headers in, the
// verdict out.
class LiveOrigin {
  public:
    // `address` as it was given to listen on (an IPv6 one in brackets).
    LiveOrigin(std::string address, int port);

    // Whether a request with these headers (nullptr: absent) is answered.
    bool admits(const char* host, const char* origin) const;

    // Whether the address is on this machine alone (127.0.0.0/8, ::1,
    // localhost): anything else lets other machines in.
    static bool loopback(const std::string& address);

  private:
    bool hostAdmitted(const std::string& host) const;

    std::string address;
    std::string portText;
    bool wildcard;
};

}  // namespace fxhost
