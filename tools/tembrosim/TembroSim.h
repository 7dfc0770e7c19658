#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/LinkReceiver.h"
#include "protocol/FrameReader.h"
#include "protocol/LinkProtocol.h"
#include "tools/tembrosim/CaptureFile.h"
#include "tools/tembrosim/LineNoise.h"

#include "platform/tembrodriver/DriverOptions.h"
class TembroDriver;

// One link frame as the simulator sees it on the line.
struct SimFrame {
    uint16_t type;
    std::vector<uint8_t> payload;
};

// Plays the co-processor on a pseudo-terminal whose slave is reachable at a
// link path (a symlink), so that the daemon opens it as its serial device;
// or, where built, on the far end of the serial driver's stand-in, whose
// file the link path then names; or on a line that exists already (a serial
// port, or an emulator's serial backend on a unix socket).
//
// Every frame the daemon writes is reported as "rx TYPE LEN PAYLOAD" (hex)
// and, unless silenced, answered with a frame echoing the payload, of type
// TYPE XOR 0x8000 or of the type a reply rule gives for TYPE. Frames and
// faults are sent on command; every sent frame is reported as
// "tx TYPE LEN PAYLOAD", raw bytes as "tx-raw BYTES", a burst once as
// "tx-burst COUNT TYPE LEN PAYLOAD" (COUNT in decimal).
// A write whose bytes stopped going out for longer than the link's inter-byte
// time (the pseudo-terminal full and the writer slow to come back, or a stall
// asked for) is reported before its "tx" line as
// "tx-stall GAP_MS WRITE_MS BEFORE LENGTH" (decimal): the longest gap between
// two of its writes, how long the whole write took, the bytes out before that
// gap, and the write's length. The daemon drops a frame cut by such a gap.
// On a pseudo-terminal a gap counts only when the daemon had read all that
// came before it: while bytes wait unread, the daemon's line is not quiet.
//
// Commands, one per line, are those of the table commands() (which
// `tembrosim --help` lists), as accepted by execute().
// Each fault put in is reported as "tx-noise OFFSET drop", "tx-noise OFFSET
// insert HEX" or "tx-noise OFFSET flip BIT", OFFSET counting the bytes the
// simulator meant to send since it opened the line.
// TYPE is up to four hex digits; HEX is pairs of hex digits, blanks and colons
// allowed between bytes.
// Blank lines and lines starting with '#' are ignored.
class TembroSim {
  public:
    using LineSink = std::function<void(const std::string& line)>;

    // Lines go to `sink`, or to standard output when it is empty.
    explicit TembroSim(LineSink sink = {});
    ~TembroSim();

    // Runs `setup` first on every thread the simulator starts (the reader,
    // which writes the replies, and a trickle), e.g. to raise its priority.
    // Set before open().
    void onThreadStart(std::function<void()> setup) { threadStart_ = std::move(setup); }

    TembroSim(const TembroSim&) = delete;
    TembroSim& operator=(const TembroSim&) = delete;

    // Creates the pseudo-terminal, links `linkPath` to its slave and starts
    // reading. On failure returns false and sets `error`.
    bool open(const std::string& linkPath, std::string* error = nullptr);
    // Serves a line that exists already, at `path`: a terminal (a serial
    // port, a pseudo-terminal's slave), put into raw mode, or a unix stream
    // socket, connected to (an emulator's serial backend). Nothing is linked;
    // the line stays where it is when the simulator closes. On failure
    // returns false and sets `error`.
    bool openLine(const std::string& path, std::string* error = nullptr);
    // Mounts a driver stand-in with `options`, links `linkPath` to its file
    // and starts reading its far end. On failure returns false and sets
    // `error` (no /dev/fuse, the mount refused, ...).
    bool openDriver(const std::string& linkPath, const DriverOptions& options,
                    std::string* error = nullptr);
    // False on a pseudo-terminal.
    bool driverCounters(DriverCounters* counters) const;
    // Stops reading, removes the link and closes the pseudo-terminal or
    // unmounts the driver stand-in.
    void close();
    // Writes every frame (and every fault) of the line, both ways, to a pcap
    // file at `path` in the daemon's capture format, from now on; false
    // with `error` set when the file cannot be written.
    bool captureTo(const std::string& path, std::string* error = nullptr);

    void setSilent(bool silent) { silent_ = silent; }
    // A deaf co-processor takes no byte off the line (hung, in its boot
    // loader), so the daemon's writes fill it up; it still sends on command.
    // Hearing again, it drops what was written meanwhile, as a restarted
    // co-processor would.
    void setDeaf(bool deaf);
    // Requests of `requestType` are answered with frames of `replyType`
    // (e.g. a border-router request with the frame that carries its payload).
    void setReplyType(uint16_t requestType, uint16_t replyType);
    // Back to the default reply type, TYPE XOR 0x8000.
    void clearReplyType(uint16_t requestType);

    bool sendFrame(uint16_t type, const std::vector<uint8_t>& payload);
    bool sendRaw(const std::vector<uint8_t>& bytes);
    bool sendOversizeHeader(uint16_t type, uint16_t announced = 1281);
    bool sendTruncated(uint16_t type, uint16_t announced, const std::vector<uint8_t>& sent);
    // `count` copies of one frame written back to back, as a co-processor
    // flooding the line with standing frames. Numbered, each carries its
    // index (from 0, big-endian) in its first four payload bytes (as many as
    // it has). Unpaced, the burst is one write and answers wait until it is
    // done; paced, it goes a frame at a time and an answer takes the line
    // between two frames, as the co-processor's own would.
    bool sendBurst(uint16_t type, const std::vector<uint8_t>& payload, size_t count,
                   bool numbered = false);
    // Paces every byte written from now on at `bitsPerSecond` (10 bits a
    // byte: start, 8 data, stop), as a UART sends them, so that the far end
    // gets them no faster than its line would bring them; 0 writes as fast
    // as the line takes them (the emulator's and the pseudo-terminal's
    // speed), for stress.
    void setPace(uint32_t bitsPerSecond) {
        pace_ = bitsPerSecond;
    }
    uint32_t pace() const {
        return pace_;
    }
    // Writes one frame a byte at a time, `gap` apart, on a thread of its own;
    // reported as "tx-trickle TYPE LEN PAYLOAD" when it starts and
    // "tx-trickle-end SENT of TOTAL" when it ends. A new trickle ends the
    // previous one.
    bool trickleFrame(uint16_t type, const std::vector<uint8_t>& payload,
                      std::chrono::milliseconds gap);
    void stopTrickle();
    // The next frame written pauses `pause` halfway through its bytes, as a
    // co-processor kept off its CPU mid-frame would; for tests of what such
    // a gap does to the daemon and how it is reported.
    void stallNextFrame(std::chrono::milliseconds pause) {
        stallNext_ = static_cast<uint32_t>(pause.count());
    }
    // Bytes of the current or last trickle written so far.
    size_t trickled() const { return trickled_; }

    // Takes the line away for `away` and brings it back at the same link
    // path, as a co-processor reset or an adapter pulled and put back: a new
    // pseudo-terminal linked where the old one was, or, on the driver
    // stand-in, its file system unmounted and mounted again. Reported as
    // "line-unplugged" and "line-back PATH". Not on an existing line; false
    // with `error` set when the line could not be brought back.
    bool unplug(std::chrono::milliseconds away, std::string* error);
    // The two halves of unplug(), for a caller that times the absence
    // itself: the line taken away (false with `error` set where it cannot
    // be), and brought back where it was.
    bool takeLineAway(std::string* error);
    bool bringLineBack(std::string* error);
    // The driver stand-in fails for `time` (opening its file, reads, writes
    // and its requests fail with EIO), as a driver whose device was reset;
    // reported as "driver-failing" and "driver-working". False on a
    // pseudo-terminal.
    bool failDriver(std::chrono::milliseconds time);

    // Runs one command line; returns an empty string or the error.
    std::string execute(const std::string& line);

    // One command of execute(): its name, what follows it (a bad line is
    // answered "NAME: expected ARGUMENTS"), what it does, and its handler.
    struct Command {
        const char* name;
        const char* arguments;
        const char* about;
        std::string (TembroSim::*run)(std::istringstream& in, const std::string& usage);
    };
    // Every command execute() knows, in the order a help lists them.
    static const std::vector<Command>& commands();

    // Frames received so far, in order. A long run that only reads the
    // reported lines keeps none, so the simulator's memory stays flat.
    std::vector<SimFrame> receivedFrames() const;
    void keepReceivedFrames(bool keep) { keepFrames_ = keep; }
    // The noise of the line from the simulator's side (see the noise
    // commands), and every fault it put in so far while frames are kept.
    LineNoise& noise() { return noise_; }
    std::vector<LineNoise::Fault> noiseFaults() const;

    // Waits until at least `count` frames have been received.
    bool waitForFrames(size_t count, std::chrono::milliseconds timeout) const;

    // The pseudo-terminal's slave, the driver stand-in's file, or the line.
    const std::string& slavePath() const { return slavePath_; }
    bool onDriver() const;

    static std::string toHex(const uint8_t* data, size_t length);

  private:
    bool linkTo(const std::string& linkPath, std::string* error);
    void startReader();
    // Links `linkPath` to the line and starts reading it; on failure closes
    // everything.
    bool linkAndStart(const std::string& linkPath, std::string* error);
    void readLoop();
    // Reports one event of the frame reader and answers a whole frame.
    void handle(FrameReader::Event event);
    // Drops what the daemon wrote while nobody read the line.
    void dropUnread();
    std::string countersLine() const;
    // The commands of execute(), each given the rest of its line and what
    // it says on bad use; the error, or "".
    std::string sendCommand(std::istringstream& in, const std::string& usage);
    std::string rawCommand(std::istringstream& in, const std::string& usage);
    std::string oversizeCommand(std::istringstream& in, const std::string& usage);
    std::string truncateCommand(std::istringstream& in, const std::string& usage);
    std::string burstCommand(std::istringstream& in, const std::string& usage);
    std::string replyCommand(std::istringstream& in, const std::string& usage);
    std::string silenceCommand(std::istringstream& in, const std::string& usage);
    std::string deafCommand(std::istringstream& in, const std::string& usage);
    std::string trickleCommand(std::istringstream& in, const std::string& usage);
    std::string noiseCommand(std::istringstream& in, const std::string& usage);
    std::string countersCommand(std::istringstream& in, const std::string& usage);
    std::string sleepCommand(std::istringstream& in, const std::string& usage);
    std::string unplugCommand(std::istringstream& in, const std::string& usage);
    std::string failCommand(std::istringstream& in, const std::string& usage);
    std::string numberedCommand(std::istringstream& in, const std::string& usage);
    std::string paceCommand(std::istringstream& in, const std::string& usage);
    std::string noiseLine() const;
    void reportNoise(const std::vector<LineNoise::Fault>& faults);
    // Writes the bytes `meant`, as the line's noise leaves them; pauses
    // `pause` once `pauseAt` bytes are out.
    bool writeBytes(const uint8_t* meant, size_t length, size_t pauseAt = 0,
                    std::chrono::milliseconds pause = {});
    // Bytes written to the pseudo-terminal that the daemon has not read yet;
    // false on the driver stand-in, whose queue is not seen from here.
    bool lineHoldsUnread() const;
    bool writeFrame(uint16_t type, const std::vector<uint8_t>& payload, const char* tag);
    void emit(const std::string& line);
    uint16_t replyTypeFor(uint16_t requestType) const;

    LineSink sink_;
    std::function<void()> threadStart_;
    // ms; 32 bits, which a 32-bit target swaps without a lock (or libatomic)
    std::atomic<uint32_t> stallNext_{0};
    int master_ = -1;
    int slave_ = -1;  // kept open so the line stays up while the daemon has it closed
    std::string linkPath_;
    std::string slavePath_;
    // The line is a socket (an existing line's): written without SIGPIPE,
    // its end of input ends the reading.
    bool lineIsSocket_ = false;
    bool existingLine_ = false;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::atomic<bool> deaf_{false};
    // Held by the reader while it takes bytes off the line and handles them.
    std::mutex readMutex_;

    std::thread trickler_;
    std::mutex trickleMutex_;
    std::condition_variable trickleStop_;
    bool trickleStopping_ = false;
    std::atomic<size_t> trickled_{0};

    mutable std::mutex replyMutex_;
    std::map<uint16_t, uint16_t> replyTypes_;

    std::mutex writeMutex_;
    // What the line does to the bytes written (under writeMutex_).
    LineNoise noise_;
    // bit/s, 0 unpaced; 32 bits, which a 32-bit target swaps without a lock
    std::atomic<uint32_t> pace_{0};
    // When a paced line has sent all that was written so far (under
    // writeMutex_).
    std::chrono::steady_clock::time_point lineFree_{};
    // Reader thread only: where the receiver hands over each frame it read.
    unsigned char frameBuffer_[tembro::frame::kMaxLength] = {};
    LinkReceiver receiver_;

    std::unique_ptr<TembroDriver> driver_;
    // What the stand-in was opened with, to mount it again after an unplug.
    DriverOptions driverOptions_;
    // Where a line taken away comes back, and whether on the stand-in.
    std::string awayLinkPath_;
    bool awayOnDriver_ = false;

    CaptureFile capture_;

    mutable std::mutex framesMutex_;
    mutable std::condition_variable framesChanged_;
    std::vector<SimFrame> frames_;
    std::vector<LineNoise::Fault> faults_;
    std::atomic<bool> keepFrames_{true};

    std::mutex emitMutex_;
};
