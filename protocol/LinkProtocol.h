#pragma once

// The vocabulary of the serial link to the co-processor: frame layout, the
// message types that mean something to the daemon, and every time limit of
// the link and the client bridge. The daemon, the development tools and the
// tests all take these from here.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tembro {

// A link frame: type (u16 big-endian), payload length (u16 big-endian), then
// the payload. Nothing else delimits frames on the line.
namespace frame {
inline constexpr uint16_t kHeaderLength = 4;
inline constexpr uint16_t kMaxPayloadLength = 1280;
inline constexpr uint16_t kMaxLength = kHeaderLength + kMaxPayloadLength;
// The most the daemon takes off the port in one read: a few whole frames.
inline constexpr size_t kReadChunk = 4096;
// The co-processor answers a frame of type T with type T ^ kReplyBit.
inline constexpr uint16_t kReplyBit = 0x8000;
}  // namespace frame

// Message types the daemon itself acts on or routes by.
namespace message {
// From the co-processor: it needs a mode selection (flags::kModeSelection).
inline constexpr uint16_t kModeSelection = 0xFEED;
// The key-value store's events, the reply type of its request type.
inline constexpr uint16_t kKvpRequest = 0x1401;
inline constexpr uint16_t kKvpEvent = kKvpRequest ^ frame::kReplyBit;
// What the border router's bare payloads travel in: its datagrams become
// requests of kBorderRouterRequest; frames of kBorderRouterData (the reply
// type of 0x0901) carry the payloads it is sent.
inline constexpr uint16_t kBorderRouterRequest = 0x0900;
inline constexpr uint16_t kBorderRouterData = 0x0901 ^ frame::kReplyBit;
// A kBorderRouterData header announcing fewer payload bytes is refused.
inline constexpr uint16_t kBorderRouterDataMinPayload = 3;

// Every type above with the name the tools show for it (the Wireshark
// dissector's table of types is checked against this one).
struct Named {
    uint16_t type;
    const char* name;
};
inline constexpr Named kNamed[] = {
    {kBorderRouterRequest, "border router request"},
    {kBorderRouterRequest ^ frame::kReplyBit, "border router request reply"},
    {kBorderRouterData, "border router data"},
    {kKvpRequest, "key-value request"},
    {kKvpEvent, "key-value event"},
    {kModeSelection, "mode selection needed"},
};
}  // namespace message

// The keys of the flag store the daemon reads and writes.
namespace flags {
// The line rate in bit/s, read once at start-up (0 or unset: the default).
inline constexpr const char* kLineRate = "TC_UART_BR";
// Not 0 while another process asks for the link to pause; polled.
inline constexpr const char* kPauseRequest = "SYS_TC_PAUSE";
// 1 once the link has paused, 0 once it has resumed.
inline constexpr const char* kPaused = "SYS_TC_PAUSED";
// Set to 1 when the co-processor asks for a mode selection.
inline constexpr const char* kModeSelection = "TC_TMB_MD_SEL";
}  // namespace flags

// Every wait of the daemon, named by what it bounds.
namespace limits {
// Inter-byte read timeout of a freshly constructed port.
inline constexpr std::chrono::milliseconds kPortDefaultReadTimeout{30};
// Inter-byte read timeout of the link: a frame whose bytes stop for longer
// is dropped.
inline constexpr std::chrono::milliseconds kLinkReadTimeout{100};
// A write that the line takes no byte of for this long is given up. A whole
// 1284-byte frame takes 223 ms at the slowest rate, 57600 bit/s; the margin
// also covers a driver that wakes writers only once its queue has drained.
inline constexpr std::chrono::milliseconds kStalledWriteLimit{1000};
// A port whose readiness cannot be trusted (a driver file without poll
// says "ready" at once, every time) is looked at on a timer instead, as
// rarely as what is due allows, for each look costs a round trip through
// the driver:
// - while a frame is partly in, once the line can have brought the rest of
//   it (its length at the line's rate), kLookShort at the soonest;
// - between frames, kLookStreaming after a read that brought bytes (frames
//   in a stream pile up that long, a few hundred bytes, and are read at
//   once);
// - a look that finds nothing doubles the gap, up to kLookInFrame while a
//   frame is partly in and kLookIdle between frames;
// - after a write, while its reply is likely on its way, every
//   kLookAfterWrite for kLookAfterWriteFor, or until bytes come.
// kLookIdle bounds how much the driver's receive buffer must hold: 20 ms is
// 2304 bytes at the fastest rate, 1152000 bit/s.
inline constexpr std::chrono::microseconds kLookShort{250};
inline constexpr std::chrono::microseconds kLookStreaming{2000};
inline constexpr std::chrono::microseconds kLookAfterWrite{50};
inline constexpr std::chrono::microseconds kLookAfterWriteFor{2000};
inline constexpr std::chrono::microseconds kLookInFrame{2000};
inline constexpr std::chrono::microseconds kLookIdle{20000};
// How late the kernel may end the receive thread's timed waits (its timer
// slack; 50 us by default, as long as a look after a write): a look then
// comes when it is due, and a reply is found as soon as it can be.
inline constexpr std::chrono::nanoseconds kLookSlack{5000};
// How long a client's request waits for the co-processor's reply.
inline constexpr std::chrono::milliseconds kReplyWait{300};
// Frames for a client whose socket is full wait in the daemon, in order, at
// most this many or this many bytes of datagrams, whichever comes first:
// 0.7 s of the whole line at 921600 bit/s, so a client process that is a
// moment behind (on one core it cannot read while the daemon sends) loses
// nothing. What comes beyond is dropped.
inline constexpr size_t kClientQueueFrames = 1024;
inline constexpr size_t kClientQueueBytes = 64 * 1024;
// How often the daemon looks at the pause request.
inline constexpr std::chrono::milliseconds kPauseCheckInterval{100};
// A line is gone once its port reports a hang-up or error, or once this
// many reads in a row fail (a device that cannot tell a hang-up, such as a
// driver file without poll, shows it only so). The daemon then looks for it
// again, one open a try: kLineSearchFirst after it went, then doubling up to
// kLineSearchLongest apart. The longest gap bounds how long a line that is
// back waits to be found, on a device whose return nothing announces (a
// /proc file); at it, a line that never comes back costs under ten opens
// a second.
inline constexpr int kLineGoneAfterFailures = 3;
inline constexpr std::chrono::milliseconds kLineSearchFirst{50};
inline constexpr std::chrono::milliseconds kLineSearchLongest{150};
// The stack of each of the daemon's threads (receive, polling, queue
// sender, monitor), against the C library's 8 MiB: the deepest of them (the
// queue sender) has touched 12 KiB after the device benchmark, on x86-64 as
// on the controller, so this leaves five times that.
inline constexpr size_t kThreadStackBytes = 64 * 1024;
}  // namespace limits

}  // namespace tembro
