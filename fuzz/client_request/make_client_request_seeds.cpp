// Writes the client request target's seed inputs (format in
// ClientRequestCheck.h): for each client of the client table, the datagrams
// its process sends and the frames the line brings back to it, one file per
// case.
//   make_client_request_seeds DIR
#include <optional>
#include <string>
#include <vector>

#include "fuzz/client_request/ClientRequestCheck.h"
#include "fuzz/common/SeedDirectory.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tembro::frame::kMaxLength;
using tembro::frame::kMaxPayloadLength;

// The bytes run 1, 8, 15 and so on, wrapping from 253 to 4. As 7 is odd, all 256 values occur
// before the pattern repeats, so a shifted or miscut copy differs from the original.
Bytes counting(size_t n) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return bytes;
}

Bytes frame(uint16_t type, size_t payloadLength) {
    return tembro::frame::encode(type, counting(payloadLength));
}

// A header whose length field says `claimed` before `actual` payload bytes.
Bytes lyingFrame(uint16_t type, uint16_t claimed, size_t actual) {
    // Encoding with the true size first keeps the vector at its real length; only the header is
    // then overwritten. A claim of 9 over 2 bytes still gives 6 bytes in all.
    Bytes bytes = frame(type, actual);
    tembro::frame::writeHeader(bytes.data(), type, claimed);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<SeedDirectory> seeds = SeedDirectory::fromArguments(argc, argv);
    if (!seeds) {
        return SeedDirectory::kUsageStatus;
    }
    // Has to advance in step with kAll, because run uses this byte to pick the client. The lambda
    // captures it by reference and writes the current value.
    uint8_t index = 0;
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        const std::string name = client.name;
        auto seed = [&](const std::string& what, const Bytes& datagram, const Bytes& delivered) {
            seeds->write(name + "_" + what, ClientRequestCheck::encode(index, datagram, delivered));
        };
        if (client.speaks == tembro::LocalClient::Speaks::Payloads) {
            // This type is not kBorderRouterData, so frames that carry it are expected to go no
            // further than the endpoint.
            const uint16_t reply = tembro::message::kBorderRouterRequest ^ tembro::frame::kReplyBit;
            seed("empty_payload", {}, frame(reply, 0));
            seed("payload_data", counting(3), frame(tembro::message::kBorderRouterData, 3));
            seed("largest_payload", counting(kMaxPayloadLength),
                 frame(tembro::message::kBorderRouterData, kMaxPayloadLength));
            // The 1400 bytes are to be cut to a payload of 1280.
            seed("payload_cut", counting(ClientRequestCheck::kMaxDatagram), frame(reply, 2));
            // Both payload bytes should reach the client although the header claims 9.
            seed("data_lying_length", counting(40),
                 lyingFrame(tembro::message::kBorderRouterData, 9, 2));
            // One bit away from the request type and still not the data type, so nothing should be
            // forwarded.
            seed("request_type_back", counting(16),
                 frame(tembro::message::kBorderRouterRequest ^ 1, 8));
            // A single byte is too short for a header, so its type must not be looked at.
            seed("short_frame_back", counting(1), Bytes{0x89});
        } else {
            // Gives each frame client a request type of its own; the rules for these clients do
            // not depend on the type.
            const uint16_t request = 0x0100 + index;
            const uint16_t reply = request ^ tembro::frame::kReplyBit;
            seed("request", frame(request, 6), frame(reply, 2));
            seed("empty_datagram", {}, frame(reply, 0));
            seed("one_byte", Bytes{0x14}, frame(reply, 1));
            seed("largest", frame(request, kMaxPayloadLength), frame(reply, kMaxPayloadLength));
            // Not a well-formed frame: a frame client's datagram is cut to 1284 bytes whatever it
            // contains.
            seed("cut", counting(ClientRequestCheck::kMaxDatagram), frame(reply, 3));
            // Claims far too much one way and too little the other; both frames should pass with
            // their bytes unchanged.
            seed("lying_length", lyingFrame(request, 0xFFFF, 5), lyingFrame(reply, 0, 12));
            seed("header_only", frame(request, 0), Bytes(4, 0));
            // A standing type of 0 means that the client has none, so there is no such frame to
            // seed.
            if (client.standingType != 0) {
                seed("standing", frame(request, 2), frame(client.standingType, 64));
            }
        }
        ++index;
    }
    return seeds->exitStatus();
}
