#pragma once

// The monitor socket and the capture format of the link, shared by the
// daemon, the simulator, the client tool, the tests and the Wireshark
// dissector (tools/wireshark/tembro.lua), which must agree on every number
// here. CaptureCodec.h writes and reads it; CaptureReader cuts a stream of it
// into records.
//
// Capture: a pcap stream (microsecond time stamps, native byte order, link
// type kLinkType). Each record holds a 4-byte pseudo-header and then the
// bytes of the line as the recording side saw them: a whole frame, a
// rejected header, a frame cut short, or raw bytes.
//
//   offset  size  field
//   0       1     version (kPseudoHeaderVersion)
//   1       1     direction (Direction)
//   2       1     client: 0 none, else 1 + its index in clients::kAll
//   3       1     outcome (Outcome)
//
// A note carries, instead of line bytes: LostRecords, the number of records
// the monitor dropped just before it (u32, big-endian); LineGone, why the
// line went, as text; LineBack, how long it was away in ms (u32,
// big-endian).

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/ClientTable.h"

namespace tembro::capture {

// A user link type (DLT_USER0): the dissector registers for it.
inline constexpr uint32_t kLinkType = 147;
inline constexpr uint8_t kPseudoHeaderVersion = 1;
inline constexpr size_t kPseudoHeaderLength = 4;
inline constexpr size_t kGlobalHeaderLength = 24;
inline constexpr size_t kRecordHeaderLength = 16;
// The largest record: its header, the pseudo-header and a whole frame.
inline constexpr size_t kMaxRecordLength =
    kRecordHeaderLength + kPseudoHeaderLength + frame::kMaxLength;

enum class Direction : uint8_t {
    FromCoprocessor = 0,
    ToCoprocessor = 1,
    // A note from the daemon's monitor, not bytes of the line.
    Note = 2,
};

enum class Outcome : uint8_t {
    // From the co-processor: forwarded to the client. To the co-processor,
    // in the simulator's capture: read whole.
    Delivered = 0,
    NoCallback = 1,
    HeaderRejected = 2,
    // A partial header or payload dropped when its bytes stopped coming.
    CutShort = 3,
    // Not forwarded: the client's socket queue was full.
    ClientQueueFull = 4,
    // Not forwarded: no socket of the client's (not running, or refused).
    ClientAbsent = 5,
    // Delivered to a client that does not take it: the border router's own
    // reply ends its wait, but only data frames reach the router.
    NotForwarded = 6,
    // Written whole to the line.
    Sent = 7,
    // The write was given up part way (the line stalled or failed).
    WriteGivenUp = 8,
    // Not written: the link was down (paused), or the line gone.
    LinkDown = 9,
    LostRecords = 10,
    // From the co-processor: the client's socket was full, so the frame
    // waits in the daemon's queue for the client and is forwarded, in
    // order, once the socket has room (unless the client goes away first).
    Queued = 11,
    // Notes of the daemon's: the line went (its text says why), and the line
    // is back (u32, big-endian: the milliseconds it was away).
    LineGone = 12,
    LineBack = 13,
};

// What the tools call a direction or an outcome (the Wireshark dissector's
// tables are checked against these); nullptr for a value this format does
// not have. Without a default, the compiler asks for every new value here.
inline const char* describe(Direction direction) {
    switch (direction) {
        case Direction::FromCoprocessor:
            return "co-processor to daemon";
        case Direction::ToCoprocessor:
            return "daemon to co-processor";
        case Direction::Note:
            return "monitor note";
    }
    return nullptr;
}

inline const char* describe(Outcome outcome) {
    switch (outcome) {
        case Outcome::Delivered:
            return "delivered";
        case Outcome::NoCallback:
            return "no callback";
        case Outcome::HeaderRejected:
            return "header rejected";
        case Outcome::CutShort:
            return "cut short";
        case Outcome::ClientQueueFull:
            return "dropped: client's queue full";
        case Outcome::ClientAbsent:
            return "dropped: client absent";
        case Outcome::NotForwarded:
            return "not forwarded";
        case Outcome::Sent:
            return "sent";
        case Outcome::WriteGivenUp:
            return "write given up";
        case Outcome::LinkDown:
            return "not sent: link down";
        case Outcome::LostRecords:
            return "records lost";
        case Outcome::Queued:
            return "queued: the client's socket was full";
        case Outcome::LineGone:
            return "line gone";
        case Outcome::LineBack:
            return "line back";
    }
    return nullptr;
}

// The client number of the pseudo-header for `name`; 0 when unknown.
inline uint8_t clientNumber(const std::string& name) {
    for (size_t i = 0; i < sizeof clients::kAll / sizeof clients::kAll[0]; ++i) {
        if (name == clients::kAll[i].name) {
            return static_cast<uint8_t>(i + 1);
        }
    }
    return 0;
}

}  // namespace tembro::capture

// The daemon's monitor socket: a unix stream socket in the socket directory,
// beside the clients' sockets and with their access rules. A peer connects,
// writes one command line, and reads one status line ("ok" or "error:
// REASON"), then:
//   "stats"    the counters, one "NAME VALUE" line each; then the daemon closes
//   "capture"  a pcap stream of the link (see tembro::capture) until the peer
//              closes the connection
namespace tembro::monitor {

inline constexpr const char* kSocketName = "tc_monitor";
inline std::string socketPath(const std::string& dir) {
    return dir + "/" + kSocketName;
}
inline constexpr const char* kStats = "stats";
inline constexpr const char* kCapture = "capture";
// Connections at once, captures among them; more are refused.
inline constexpr int kMaxConnections = 4;
inline constexpr int kMaxSubscribers = 3;
// A peer must send its command within this time.
inline constexpr int kCommandWaitMs = 2000;

}  // namespace tembro::monitor
