/*
 * Checks one client endpoint per input, once in each direction, against a small model of the
 * expected bytes. run splits the input into a client index, a datagram and a frame. It sends the
 * datagram and compares what receive returns with expectedRequest, then hands the frame to
 * responseRecdCallback and compares what the client's socket holds with expectedForward. The
 * endpoints are kept for the whole process, so successive inputs use the same sockets. The first
 * difference ends the run and is returned as text.
 */
#include "fuzz/client_request/ClientRequestCheck.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fuzz/client_request/ClientEndpoints.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

namespace {

using tembro::frame::kHeaderLength;
using tembro::frame::kMaxLength;
using tembro::frame::kMaxPayloadLength;
using Bytes = std::vector<uint8_t>;

ClientEndpoints& endpoints() {
    // Set up once per process and taken down at its exit.
    static ClientEndpoints all;
    return all;
}

std::string sendRequest(int sender, const std::string& path, const Bytes& datagram) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const ssize_t sent = sendto(sender, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // An empty datagram is a valid send: sendto returns 0, which equals its size.
    if (sent != static_cast<ssize_t>(datagram.size())) {
        return std::string("the client process could not send its datagram: ") +
               std::strerror(errno);
    }
    return "";
}

// The request the endpoint should hand to the line; empty when none.
Bytes expectedRequest(const tembro::LocalClient& client, const Bytes& datagram) {
    if (client.speaks == tembro::LocalClient::Speaks::Frames) {
        return Bytes(datagram.begin(),
                     datagram.begin() + std::min<size_t>(datagram.size(), kMaxLength));
    }
    // The payload is cut before the header is written, so the length field counts what is really
    // carried: 1400 bytes give a 1284-byte frame whose header says 1280, and an empty datagram
    // gives the 4-byte header alone.
    const size_t n = std::min<size_t>(datagram.size(), kMaxPayloadLength);
    Bytes frame(kHeaderLength + n);
    tembro::frame::writeHeader(frame.data(), tembro::message::kBorderRouterRequest,
                               static_cast<uint16_t>(n));
    std::copy(datagram.begin(), datagram.begin() + n, frame.begin() + kHeaderLength);
    return frame;
}

// What the client process should get for a delivered frame; false when
// nothing.
bool expectedForward(const tembro::LocalClient& client, const Bytes& frame, Bytes* out) {
    if (client.speaks == tembro::LocalClient::Speaks::Frames) {
        *out = frame;
        return true;
    }
    // The size test comes first because readType needs the header's bytes to be there.
    if (frame.size() < kHeaderLength ||
        tembro::frame::readType(frame.data()) != tembro::message::kBorderRouterData) {
        return false;
    }
    out->assign(frame.begin() + kHeaderLength, frame.end());
    return true;
}

}  // namespace

std::vector<uint8_t> ClientRequestCheck::encode(uint8_t clientIndex,
                                                const std::vector<uint8_t>& datagram,
                                                const std::vector<uint8_t>& delivered) {
    // The length goes high byte first, as run reads it: 300 bytes become 0x01 0x2C. A datagram
    // must not exceed kMaxDatagram, since run reduces the length modulo 1401 and would split the
    // input elsewhere.
    Bytes input{clientIndex, static_cast<uint8_t>(datagram.size() >> 8),
                static_cast<uint8_t>(datagram.size() & 0xFF)};
    input.insert(input.end(), datagram.begin(), datagram.end());
    input.insert(input.end(), delivered.begin(), delivered.end());
    return input;
}

std::string ClientRequestCheck::run(const uint8_t* data, size_t size) {
    ClientEndpoints& all = endpoints();
    // This test has to precede the choice of an endpoint: when no directory could be made the list
    // is empty, and the modulo below would divide by zero.
    if (!all.failure().empty()) {
        return "set-up: " + all.failure();
    }
    // Without the index and both length bytes there is nothing to run, and the input passes.
    if (size < 3) {
        return "";
    }
    ClientEndpoints::Endpoint& e = all.endpoints()[data[0] % all.endpoints().size()];
    // Any two bytes give a usable length: 1400 stays 1400, 1401 becomes 0.
    const size_t wanted = (static_cast<size_t>(data[1]) << 8 | data[2]) % (kMaxDatagram + 1);
    // The wish is limited to what the input holds: 10 bytes that ask for 300 give a datagram of 7
    // and leave an empty frame to deliver.
    const size_t taken = std::min(wanted, size - 3);
    const Bytes datagram(data + 3, data + 3 + taken);
    // The dispatcher assembles frames in a buffer of kMaxLength: it never
    // delivers a longer one.
    const Bytes delivered(data + 3 + taken,
                          data + 3 + taken + std::min(size - 3 - taken, size_t{kMaxLength}));
    const std::string who = std::string(e.client->name) + ": ";

    // One datagram in: what `receive` returns is what `process` writes to
    // the line. The buffer is exactly as large as `process`'s, on the heap,
    // so that a write past it is caught.
    std::string failure = sendRequest(all.senderFd(), e.daemonPath, datagram);
    if (!failure.empty()) {
        return who + failure;
    }
    const std::unique_ptr<unsigned char[]> request(new unsigned char[kMaxLength]);
    const int received = e.endpoint->receive(request.get(), kMaxLength);
    const Bytes expected = expectedRequest(*e.client, datagram);
    // The sizes are compared before the contents, so std::equal looks only at bytes that receive
    // reported.
    if (received < 0 || static_cast<size_t>(received) != expected.size() ||
        !std::equal(expected.begin(), expected.end(), request.get())) {
        return who + "a datagram of " + std::to_string(datagram.size()) + " bytes became " +
               std::to_string(received) + " bytes for the line, not the " +
               std::to_string(expected.size()) + " expected";
    }

    // One frame back out to the client process.
    e.endpoint->responseRecdCallback(delivered.data(), static_cast<unsigned int>(delivered.size()));
    // Room for more than any frame, so that a longer datagram shows.
    Bytes got(kMaxLength + kMaxDatagram);
    // Silence is a correct outcome for some frames, so the read must not wait. A result of 0 is
    // not silence but an empty datagram that did arrive, as a border router data frame with no
    // payload should produce.
    const ssize_t n = recv(e.processFd, got.data(), got.size(), MSG_DONTWAIT);
    Bytes forward;
    const bool forwarded = expectedForward(*e.client, delivered, &forward);
    if (n < 0) {
        if (forwarded) {
            return who + "a delivered frame of " + std::to_string(delivered.size()) +
                   " bytes did not reach the client";
        }
        return "";
    }
    got.resize(static_cast<size_t>(n));
    if (!forwarded) {
        // The type is read for the message only when its two bytes exist; a shorter frame is
        // reported as type 0.
        return who + "a delivered frame of type " +
               std::to_string(delivered.size() >= 2 ? tembro::frame::readType(delivered.data())
                                                    : 0) +
               " reached the client";
    }
    if (got != forward) {
        return who + "the client got " + std::to_string(got.size()) + " bytes for a frame of " +
               std::to_string(delivered.size()) + ", not the " + std::to_string(forward.size()) +
               " expected";
    }
    return "";
}
