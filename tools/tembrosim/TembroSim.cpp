#include "tools/tembrosim/TembroSim.h"

#include "platform/tembrodriver/TembroDriver.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "tools/common/Hex.h"
#include "tools/tembrosim/SimulatorPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;

constexpr size_t kHeaderLength = tembro::frame::kHeaderLength;
constexpr size_t kMaxPayload = tembro::frame::kMaxPayloadLength;
// A write the daemon does not drain within this time is given up.
constexpr int kWriteTimeoutMs = 2000;
// Bounds what one burst command holds in memory.
constexpr unsigned long kMaxBurstFrames = 100000;
// A paced line: bits on the line per byte (start, 8 data, stop), and how
// often a paced writer hands the line its next bytes.
constexpr uint64_t kBitsPerByte = 10;
constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr auto kPaceStep = std::chrono::microseconds(200);
constexpr auto kPaceCatchUp = std::chrono::milliseconds(1);
// The fastest pace a command takes (bit/s).
constexpr unsigned long kMaxPace = 100000000;

// The announced length is written as given and need not match what follows, which is what the
// oversize and truncated sends rely on.
std::vector<uint8_t> header(uint16_t type, uint16_t length) {
    std::vector<uint8_t> bytes(kHeaderLength);
    tembro::frame::writeHeader(bytes.data(), type, length);
    return bytes;
}

// Takes the whole word or nothing: an empty word, trailing characters, a value above `max` or a
// leading minus fail. On failure `out` keeps its value, so a caller's default survives. The minus
// needs its own test because strtoul accepts "-1" and wraps it to a huge number.
bool parseNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtoul tells an overflow only through errno and does not clear it on success, so an old
    // error would be taken for one.
    errno = 0;
    const unsigned long value = strtoul(text.c_str(), &end, base);
    if (*end != '\0' || errno != 0 || value > max || text[0] == '-') {
        return false;
    }
    *out = value;
    return true;
}

// One to four hex digits after an optional 0x: "0x8001" and "8001" both give 0x8001. "0x" alone is
// too short to be stripped and fails in parseNumber; five digits fail even with leading zeros.
bool parseType(const std::string& text, uint16_t* type) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    unsigned long value = 0;
    if (digits.size() > 4 || !parseNumber(digits, 16, 0xFFFF, &value)) {
        return false;
    }
    *type = static_cast<uint16_t>(value);
    return true;
}

// The next word, "on" or "off".
bool parseOnOff(std::istringstream& in, bool* on) {
    std::string word;
    if (!(in >> word) || (word != "on" && word != "off")) {
        return false;
    }
    *on = word == "on";
    return true;
}

// Joins the remaining words without spaces, so a payload may be written in groups: "01 02 FF"
// becomes "0102FF". Empty if no word is left.
std::string rest(std::istringstream& in) {
    std::string all;
    std::string word;
    while (in >> word) {
        all += word;
    }
    return all;
}

// Looks at the low four bits only, so toHex can hand over a whole byte for its second digit.
char hexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

// "TAG TYPE LEN PAYLOAD", all hex; no payload column for an empty payload.
std::string describe(const std::string& tag, uint16_t type, const std::vector<uint8_t>& payload) {
    char head[64];
    // The length is in hex like the type: 10 payload bytes print as 000A. The 63 usable characters
    // leave room for a tag of 53 before the type and a four-digit length.
    snprintf(head, sizeof head, "%s %04X %04zX", tag.c_str(), type, payload.size());
    std::string line = head;
    if (!payload.empty()) {
        line += ' ';
        line += TembroSim::toHex(payload.data(), payload.size());
    }
    return line;
}

}  // namespace

// A frame whose bytes stop coming for longer than the link's inter-byte time
// is reported and dropped, as the daemon does.
TembroSim::TembroSim(LineSink sink) : sink_(std::move(sink)), receiver_(frameBuffer_, nullptr) {}

// A std::thread destroyed while still joinable ends the program, so both threads must be joined
// before the members go.
TembroSim::~TembroSim() {
    close();
}

bool TembroSim::open(const std::string& linkPath, std::string* error) {
    auto fail = [&](const std::string& what) {
        // The message is built before close(), whose own calls could overwrite errno.
        if (error != nullptr) {
            *error = what + ": " + strerror(errno);
        }
        close();
        return false;
    };
    // Non-blocking, so that a full line gives EAGAIN and writeBytes can bound its wait with poll
    // instead of hanging with writeMutex_ held.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0) {
        return fail("posix_openpt");
    }
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        return fail("unlockpt");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        return fail("ptsname");
    }
    slavePath_ = name;
    // Held open for as long as the line lasts: with no slave open, reads on a Linux pty master
    // fail with EIO, so a daemon closing its end would look like an error. It also lets
    // lineHoldsUnread ask what the daemon has not read yet.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        return fail("open " + slavePath_);
    }
    // Raw from the start: frames sent before the daemon configures the line
    // must not be echoed back or translated.
    termios tty{};
    if (tcgetattr(slave_, &tty) == 0) {
        cfmakeraw(&tty);
        tcsetattr(slave_, TCSANOW, &tty);
    }
    return linkAndStart(linkPath, error);
}

// Joins a line that something else made, a UNIX socket or a terminal. No symlink is made and
// slave_ stays unset, so close() has no path to remove and unplug refuses. existingLine_ lets the
// reader end when the far end goes away.
bool TembroSim::openLine(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error != nullptr) {
            *error = what + ": " + strerror(errno);
        }
        close();
        return false;
    };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return fail(path);
    }
    slavePath_ = path;
    existingLine_ = true;
    if (S_ISSOCK(st.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must be shorter than the array, because memcpy brings no terminator and the
        // zero comes from the cleared struct. With Linux's 108 bytes, 107 characters fit and 108
        // are refused.
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return fail(path);
        }
        memcpy(address.sun_path, path.c_str(), path.size());
        master_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (master_ < 0) {
            return fail("socket");
        }
        lineIsSocket_ = true;
        if (connect(master_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return fail("connect " + path);
        }
        // Made non-blocking only after connecting, so that connect itself gives a final answer
        // while later writes return EAGAIN on a full line.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    } else {
        master_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0) {
            return fail("open " + path);
        }
        termios tty{};
        if (tcgetattr(master_, &tty) == 0) {
            cfmakeraw(&tty);
            // CLOCAL ignores the modem control lines and CREAD turns the receiver on. The speed is
            // left as it was found.
            tty.c_cflag |= CLOCAL | CREAD;
            tcsetattr(master_, TCSANOW, &tty);
        }
    }
    startReader();
    return true;
}

// Shared last step for the lines the simulator makes. The reader starts only once the link stands;
// if linking fails, close() takes back what the caller opened.
bool TembroSim::linkAndStart(const std::string& linkPath, std::string* error) {
    if (!linkTo(linkPath, error)) {
        close();
        return false;
    }
    startReader();
    return true;
}

void TembroSim::startReader() {
    // close() leaves stop_ set. It has to be cleared before the thread exists, or a reopened
    // line's reader would leave its loop at once.
    stop_ = false;
    reader_ = std::thread([this] {
        if (threadStart_) {
            threadStart_();
        }
        readLoop();
    });
}

// Puts a symlink at `linkPath` that points to the slave's path. An old symlink is replaced, even a
// dangling one, since lstat looks at the link and not its target; anything else there is kept and
// the call fails with EEXIST.
bool TembroSim::linkTo(const std::string& linkPath, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error != nullptr) {
            *error = what + ": " + strerror(errno);
        }
        return false;
    };
    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            return fail("refusing to replace " + linkPath);
        }
        unlink(linkPath.c_str());
    }
    if (symlink(slavePath_.c_str(), linkPath.c_str()) != 0) {
        return fail("symlink " + linkPath);
    }
    // Noted only after the link was made, so that close() after a failure does not go looking for
    // one.
    linkPath_ = linkPath;
    return true;
}

bool TembroSim::openDriver(const std::string& linkPath, const DriverOptions& options,
                           std::string* error) {
    driverOptions_ = options;
    driver_ = std::make_unique<TembroDriver>(options);
    if (!driver_->open(error)) {
        close();
        return false;
    }
    // The far end is the driver's to close.
    master_ = driver_->farEnd();
    slavePath_ = driver_->path();
    return linkAndStart(linkPath, error);
}

bool TembroSim::driverCounters(DriverCounters* counters) const {
    if (!driver_) {
        return false;
    }
    *counters = driver_->counters();
    return true;
}

// Blocks the caller for `time` while the reader goes on. driver_ is used again after the sleep, so
// the line must stay open until this returns. Without a driver it returns false at once and
// reports nothing.
bool TembroSim::failDriver(std::chrono::milliseconds time) {
    if (driver_) {
        driver_->setFailing(true);
        emit("driver-failing");
        std::this_thread::sleep_for(time);
        driver_->setFailing(false);
        emit("driver-working");
        return true;
    }
    return false;
}

// Blocks for `away`; if the line cannot be taken away it returns without waiting.
bool TembroSim::unplug(std::chrono::milliseconds away, std::string* error) {
    if (!takeLineAway(error)) {
        return false;
    }
    std::this_thread::sleep_for(away);
    return bringLineBack(error);
}

// Closes the line but remembers how to make it again. Only a line with a link of its own
// qualifies, so a second call in a row is refused too: the first one's close() emptied linkPath_.
bool TembroSim::takeLineAway(std::string* error) {
    if (existingLine_ || linkPath_.empty()) {
        if (error != nullptr) {
            *error = "not on a line the simulator made";
        }
        return false;
    }
    // Both are noted before close(), which clears linkPath_ and resets driver_; afterwards
    // onDriver() would say false for a driver line.
    awayLinkPath_ = linkPath_;
    awayOnDriver_ = onDriver();
    close();
    emit("line-unplugged");
    return true;
}

// Opens the same kind of line at the remembered link. The slave's own path may differ from before,
// so it is reported and the daemon should go by the link.
bool TembroSim::bringLineBack(std::string* error) {
    if (awayLinkPath_.empty()) {
        if (error != nullptr) {
            *error = "no line was taken away";
        }
        return false;
    }
    // The remembered path is used up before the open is tried: after a failed open, a further call
    // finds no line taken away. The clear() is needed because a moved-from string has no specified
    // content.
    const std::string link = std::move(awayLinkPath_);
    awayLinkPath_.clear();
    const bool back = awayOnDriver_ ? openDriver(link, driverOptions_, error) : open(link, error);
    if (back) {
        emit("line-back " + slavePath_);
    }
    return back;
}

bool TembroSim::onDriver() const {
    return driver_ != nullptr;
}

// Undoes whatever part of an open was done, so it serves failed opens and repeated calls as well.
// It joins the reader and the trickle thread and so must not be called from either, for example
// out of the sink.
void TembroSim::close() {
    stopTrickle();
    // The reader sees this when its wait ends, after at most about 50 ms idle or 20 ms deaf. It is
    // joined before master_ changes, because its port holds a copy of the descriptor.
    stop_ = true;
    if (reader_.joinable()) {
        reader_.join();
    }
    if (!linkPath_.empty()) {
        char target[256];
        // readlink writes no terminator, hence one byte kept back for it. The link is removed only
        // if it still points to this line's slave, so one that another process has since put there
        // stays.
        const ssize_t n = readlink(linkPath_.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (slavePath_ == target) {
                unlink(linkPath_.c_str());
            }
        }
        linkPath_.clear();
    }
    if (slave_ >= 0) {
        ::close(slave_);
        slave_ = -1;
    }
    // Waits for a write in progress; a writer that gets the lock later finds master_ at -1 and
    // returns false.
    std::lock_guard<std::mutex> lock(writeMutex_);
    // Asked while driver_ still exists: the driver closes its own far end, and closing it here as
    // well could hit a descriptor reused in between.
    if (master_ >= 0 && !onDriver()) {
        ::close(master_);
    }
    master_ = -1;
    lineIsSocket_ = false;
    existingLine_ = false;
    driver_.reset();
}

bool TembroSim::captureTo(const std::string& path, std::string* error) {
    return capture_.open(path, error);
}

// The reader thread's body. It ends when stop_ is set or, on an existing line only, when the far
// end has gone; on the simulator's own lines a quiet wait just goes round again.
void TembroSim::readLoop() {
    // Reads and what they bring are handled with readMutex_ held; the port
    // lets go of it while it waits.
    std::unique_lock<std::mutex> lock(readMutex_);
    // A line opened again starts clean.
    receiver_.reset();
    SimulatorPort port(master_, existingLine_, deaf_, lock);
    while (!stop_) {
        if (deaf_) {
            // A frame cut off by the deafness is not finished by later bytes.
            receiver_.reset();
            // Let go of while sleeping, so that setDeaf can take the lock and return.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lock.lock();
            continue;
        }
        const FrameReader::Event event = receiver_.receive(port, stop_);
        if (event != FrameReader::Event::None) {
            handle(event);
        } else if (port.ended()) {
            emit("line-closed");
            break;
        }
    }
}

// Runs on the reader thread with readMutex_ held, so a slow reply holds up both further reading
// and a setDeaf call. frameBuffer_ belongs to the receiver and is reused by the next receive, so
// what is kept of it is copied here.
void TembroSim::handle(FrameReader::Event event) {
    using Event = FrameReader::Event;
    switch (event) {
        case Event::None:
            return;
        case Event::HeaderRejected:
            capture_.record(Direction::ToCoprocessor, Outcome::HeaderRejected, frameBuffer_,
                            kHeaderLength);
            emit("rx-bad-header " + toHex(frameBuffer_, kHeaderLength));
            return;
        // The header or the payload stopped midway; only the bytes that did arrive are recorded
        // and shown.
        case Event::HeaderCutShort:
        case Event::PayloadCutShort:
            capture_.record(Direction::ToCoprocessor, Outcome::CutShort, frameBuffer_,
                            receiver_.reader().bytesCutShort());
            emit("rx-partial " + toHex(frameBuffer_, receiver_.reader().bytesCutShort()));
            return;
        case Event::Resync:
            emit("rx-resync " + std::to_string(receiver_.reader().bytesSkipped()));
            return;
        case Event::Frame:
            break;
    }
    const uint16_t type = receiver_.reader().type();
    capture_.record(Direction::ToCoprocessor, Outcome::Delivered, frameBuffer_,
                    receiver_.reader().frameLength());
    SimFrame frame{type, std::vector<uint8_t>(frameBuffer_ + kHeaderLength,
                                              frameBuffer_ + receiver_.reader().frameLength())};
    emit(describe("rx", type, frame.payload));
    // Frames pile up in memory only when asked for. The lock is shared with waitForFrames and
    // receivedFrames, which run on other threads.
    if (keepFrames_) {
        std::lock_guard<std::mutex> lock(framesMutex_);
        frames_.push_back(frame);
    }
    framesChanged_.notify_all();
    // Silence stops only the answer; the frame has already been recorded, reported and kept. The
    // answer carries the request's payload back unchanged.
    if (!silent_) {
        writeFrame(replyTypeFor(type), frame.payload, "tx");
    }
}

// Sends `meant` as one uninterrupted piece, with at most one pause after `pauseAt` bytes (0:
// none). Returns false if the line is closed, the write fails or the line stays full for
// kWriteTimeoutMs; part of the bytes may have gone out by then.
bool TembroSim::writeBytes(const uint8_t* meant, size_t meantLength, size_t pauseAt,
                           std::chrono::milliseconds pause) {
    using Clock = std::chrono::steady_clock;
    if (pace_ != 0) {
        // Until the line is free, away from the lock: a writer waiting for
        // it (an answer during a paced burst) gets it between two writes.
        std::unique_lock<std::mutex> lock(writeMutex_);
        const Clock::time_point free = lineFree_;
        lock.unlock();
        std::this_thread::sleep_until(free);
    }
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (master_ < 0) {
        return false;
    }
    std::vector<LineNoise::Fault> faults;
    // Done under writeMutex_, so that fault offsets are counted in the order in which bytes reach
    // the line.
    const std::vector<uint8_t> onTheLine = noise_.apply(meant, meantLength, &faults);
    const uint8_t* data = onTheLine.data();
    const size_t length = onTheLine.size();
    // Noise may have dropped bytes. With a pause at 5 and only 4 bytes left, an unclamped value
    // would make the first write run past the end of the data.
    pauseAt = std::min(pauseAt, length);
    const Clock::time_point started = Clock::now();
    // Paced, byte i goes out no earlier than its slot on the line, i byte
    // times after the line is free; a few bytes at a time, as a UART's FIFO
    // fills, so that the writer wakes about every kPaceStep.
    const uint64_t rate = pace_;
    // A writer back within kPaceCatchUp of the line running dry (a paced
    // burst's next frame, after its thread woke late) goes on where the
    // line left off, as bytes waiting in a UART's FIFO would: else every
    // late wake-up would idle the line and slow the burst below the rate.
    // A line dry for longer starts now: no byte goes before it was written.
    Clock::time_point lineStart = started - lineFree_ <= kPaceCatchUp ? lineFree_ : started;
    // When byte `byte` is due. At 115200 bit/s, byte 10 is due 10 * 10 * 1000000000 / 115200 =
    // 868055 ns after lineStart. It must not be called with a rate of 0. lineStart is captured by
    // reference, so moving it moves the slots still to come.
    const auto slot = [&](size_t byte) {
        return lineStart + std::chrono::nanoseconds(byte * kBitsPerByte * kNanosPerSecond / rate);
    };
    // Bytes handed over per wake-up, at least one. At 115200 bit/s that is 11520 * 200 / 1000000 =
    // 2; at 9600 the division gives 0 and the minimum of 1 applies, without which no byte would be
    // sent.
    const size_t paceChunk = std::max<size_t>(
        1, static_cast<size_t>(
               rate / kBitsPerByte *
               std::chrono::duration_cast<std::chrono::microseconds>(kPaceStep).count() / 1000000));
    Clock::time_point lastWrite = started;
    Clock::duration longestGap{};
    size_t beforeGap = 0;
    size_t done = 0;
    bool ok = true;
    while (done < length) {
        // Hit exactly, because the writes before it are cut off at pauseAt. Setting it to 0 keeps
        // the pause from repeating.
        if (pauseAt > 0 && done == pauseAt) {
            std::this_thread::sleep_for(pause);
            pauseAt = 0;
            if (rate > 0) {
                // Moves the schedule so that the next byte is due now. Otherwise the bytes whose
                // slots passed during the pause would go out in a rush, faster than the rate.
                lineStart = Clock::now() - (slot(done) - lineStart);
            }
        }
        size_t upTo = done < pauseAt ? pauseAt : length;
        if (rate > 0) {
            std::this_thread::sleep_until(slot(done));
            upTo = std::min(upTo, done + paceChunk);
        }
        const Clock::time_point attempt = Clock::now();
        // Measured before the write, since afterwards the line would hold this writer's own bytes.
        // If the daemon still has bytes to read, it has not seen the gap and it does not count.
        // The time before the first byte is no gap either.
        const bool longerGap = done > 0 && attempt - lastWrite > longestGap && !lineHoldsUnread();
        // On a socket whose far end has closed, MSG_NOSIGNAL gives an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = lineIsSocket_ ? send(master_, data + done, upTo - done, MSG_NOSIGNAL)
                                        : write(master_, data + done, upTo - done);
        if (n > 0) {
            // A gap counts only once bytes go out. Failed attempts leave lastWrite alone, so
            // waiting for a full line adds up to one gap.
            if (longerGap) {
                longestGap = attempt - lastWrite;
                beforeGap = done;
            }
            lastWrite = Clock::now();
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN, EINTR and a write of 0 bytes go on to the poll below; other errors end the
        // write.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            ok = false;
            break;
        }
        pollfd pfd{master_, POLLOUT, 0};
        // The time limit applies to each wait, not to the whole write: a daemon that keeps reading
        // slowly can stretch a long burst well beyond it.
        if (poll(&pfd, 1, kWriteTimeoutMs) <= 0) {
            ok = false;
            break;
        }
    }
    if (rate > 0) {
        // The end of the last byte's slot, which the next paced write waits for. 100 bytes at
        // 115200 bit/s keep the line busy for about 8.7 ms from lineStart.
        lineFree_ = slot(length);
    }
    // Reports go out without the lock, so that a slow sink does not hold up other writers.
    lock.unlock();
    reportNoise(faults);
    // A silence this long inside a write can make the reader give up on a frame, so a test needs
    // to know that it came from this side. A stall asked for through stallNext_ shows up too. The
    // numbers are the longest gap and the time to the last write in ms, the byte after the gap,
    // and the length.
    if (longestGap > tembro::limits::kLinkReadTimeout) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        emit("tx-stall " + std::to_string(duration_cast<milliseconds>(longestGap).count()) + " " +
             std::to_string(duration_cast<milliseconds>(lastWrite - started).count()) + " " +
             std::to_string(beforeGap) + " " + std::to_string(length));
    }
    return ok;
}

// One line per fault. Its last word is the inserted byte in hex, or the value in decimal, which
// for a flip is the bit. Faults are kept for noiseFaults only when frames are kept.
void TembroSim::reportNoise(const std::vector<LineNoise::Fault>& faults) {
    if (faults.empty()) {
        return;
    }
    for (const LineNoise::Fault& fault : faults) {
        std::string line =
            "tx-noise " + std::to_string(fault.offset) + " " + LineNoise::name(fault.kind) + " ";
        line += fault.kind == LineNoise::Kind::Insert ? toHex(&fault.value, 1)
                                                      : std::to_string(fault.value);
        emit(line);
    }
    if (keepFrames_) {
        std::lock_guard<std::mutex> lock(framesMutex_);
        faults_.insert(faults_.end(), faults.begin(), faults.end());
    }
}

std::string TembroSim::noiseLine() const {
    const LineNoise::Counts c = noise_.counts();
    return "noise sent " + std::to_string(c.sent) + " dropped " + std::to_string(c.dropped) +
           " inserted " + std::to_string(c.inserted) + " flipped " + std::to_string(c.flipped);
}

// Whether the daemon has yet to read bytes already written. Only the simulator's own
// pseudo-terminal can tell; on other lines, or if the ioctl fails, the answer is false and
// writeBytes counts every gap.
bool TembroSim::lineHoldsUnread() const {
    int queued = 0;
    return slave_ >= 0 && ioctl(slave_, FIONREAD, &queued) == 0 && queued > 0;
}

bool TembroSim::writeFrame(uint16_t type, const std::vector<uint8_t>& payload, const char* tag) {
    const std::vector<uint8_t> bytes = tembro::frame::encode(type, payload);
    // Taken and cleared in one step, so that of two writers at once only one stalls. The stall
    // comes halfway: a 10-byte frame pauses after byte 5. Raw bytes, bursts and trickles do not
    // pass here and leave it for the next single frame.
    const std::chrono::milliseconds stall(stallNext_.exchange(0));
    const bool ok =
        writeBytes(bytes.data(), bytes.size(), stall.count() > 0 ? bytes.size() / 2 : 0, stall);
    // The capture holds the frame as it was meant; noise put in by writeBytes shows only in the
    // tx-noise lines.
    capture_.record(Direction::FromCoprocessor, ok ? Outcome::Sent : Outcome::WriteGivenUp,
                    bytes.data(), bytes.size());
    emit(describe(ok ? tag : std::string("tx-failed ") + tag, type, payload));
    return ok;
}

// Limited only by the 16-bit length field, not by kMaxPayload, so a caller can send frames longer
// than the protocol allows.
bool TembroSim::sendFrame(uint16_t type, const std::vector<uint8_t>& payload) {
    if (payload.size() > 0xFFFF) {
        return false;
    }
    return writeFrame(type, payload, "tx");
}

bool TembroSim::sendRaw(const std::vector<uint8_t>& bytes) {
    const bool ok = writeBytes(bytes.data(), bytes.size());
    capture_.record(Direction::FromCoprocessor, ok ? Outcome::Sent : Outcome::WriteGivenUp,
                    bytes.data(), bytes.size());
    emit(std::string(ok ? "tx-raw " : "tx-failed ") + toHex(bytes.data(), bytes.size()));
    return ok;
}

// Only the header goes out; no payload follows, whatever length it announces.
bool TembroSim::sendOversizeHeader(uint16_t type, uint16_t announced) {
    return sendRaw(header(type, announced));
}

// Does not compare `announced` with what is sent; truncateCommand makes sure that it is more.
bool TembroSim::sendTruncated(uint16_t type, uint16_t announced, const std::vector<uint8_t>& sent) {
    std::vector<uint8_t> bytes = header(type, announced);
    bytes.insert(bytes.end(), sent.begin(), sent.end());
    return sendRaw(bytes);
}

// Builds the whole burst first. Unpaced it goes out in one write, so no answer can come between
// its frames; paced it goes frame by frame, which lets other writers in between. The capture gets
// one record per frame either way.
bool TembroSim::sendBurst(uint16_t type, const std::vector<uint8_t>& payload, size_t count,
                          bool numbered) {
    if (payload.size() > 0xFFFF) {
        return false;
    }
    const size_t frameLength = kHeaderLength + payload.size();
    std::vector<uint8_t> bytes;
    bytes.reserve(frameLength * count);
    const std::vector<uint8_t> one = tembro::frame::encode(type, payload);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = bytes.size();
        bytes.insert(bytes.end(), one.begin(), one.end());
        // The number goes in with its highest byte first: frame 258 starts 00 00 01 02. A payload
        // shorter than four bytes takes only the leading ones, so with two bytes frame 258 reads
        // 00 00.
        for (size_t b = 0; numbered && b < 4 && b < payload.size(); ++b) {
            bytes[at + kHeaderLength + b] = static_cast<uint8_t>(i >> (24 - 8 * b));
        }
    }
    bool ok = true;
    if (pace_ == 0) {
        ok = writeBytes(bytes.data(), bytes.size());
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* frame = bytes.data() + i * frameLength;
        // After the first failure the remaining frames are not tried, but are still recorded as
        // given up. An unpaced burst that fails is recorded as given up as a whole, even if its
        // first frames went out.
        if (pace_ != 0 && ok) {
            ok = writeBytes(frame, frameLength);
        }
        capture_.record(Direction::FromCoprocessor, ok ? Outcome::Sent : Outcome::WriteGivenUp,
                        frame, frameLength);
    }
    emit(describe((ok ? "tx-burst " : "tx-failed tx-burst ") + std::to_string(count), type,
                  payload));
    return ok;
}

// Returns once no read is in progress. It takes readMutex_, which the reader holds while it
// reports, so the sink must not call it from that thread.
void TembroSim::setDeaf(bool deaf) {
    // Emptied while the reader is still deaf. If deaf_ were cleared first, the reader could take
    // bytes that were sent to a co-processor that was not listening.
    if (!deaf && deaf_) {
        dropUnread();
    }
    deaf_ = deaf;
    // A read that began before is over once the reader lets go of this lock;
    // from here on nothing is taken off the line.
    std::lock_guard<std::mutex> lock(readMutex_);
}

void TembroSim::dropUnread() {
    if (driver_) {
        // Both what the line already brought and what the driver still
        // queues: the daemon wrote it all to a co-processor that did not hear.
        uint8_t chunk[4096];
        // Ends at -1 when nothing is left, as MSG_DONTWAIT keeps recv from blocking, or at 0 when
        // the far end has closed.
        while (recv(master_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
        driver_->dropQueued();
        return;
    }
    if (lineIsSocket_) {
        uint8_t chunk[4096];
        while (recv(master_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
        return;
    }
    tcflush(master_, TCIFLUSH);
}

std::string TembroSim::countersLine() const {
    DriverCounters c;
    if (driverCounters(&c)) {
        char line[320];
        snprintf(line, sizeof line,
                 "driver rate %u held %zu queued %zu received %llu read %llu written %llu "
                 "transmitted %llu overruns %llu refused-writes %llu empty-reads %llu "
                 "flipped-in %llu flipped-out %llu",
                 c.rate, c.held, c.queued, static_cast<unsigned long long>(c.received),
                 static_cast<unsigned long long>(c.read),
                 static_cast<unsigned long long>(c.written),
                 static_cast<unsigned long long>(c.transmitted),
                 static_cast<unsigned long long>(c.overruns),
                 static_cast<unsigned long long>(c.refusedWrites),
                 static_cast<unsigned long long>(c.emptyReads),
                 static_cast<unsigned long long>(c.flippedIn),
                 static_cast<unsigned long long>(c.flippedOut));
        return line;
    }
    return "";
}

bool TembroSim::trickleFrame(uint16_t type, const std::vector<uint8_t>& payload,
                             std::chrono::milliseconds gap) {
    if (payload.size() > 0xFFFF) {
        return false;
    }
    // One trickle at a time. Assigning to a std::thread that is still joinable would end the
    // program, so the earlier one is stopped and joined first.
    stopTrickle();
    const std::vector<uint8_t> bytes = tembro::frame::encode(type, payload);
    emit(describe("tx-trickle", type, payload));
    trickled_ = 0;
    // The bytes are copied into the thread, which outlives this call.
    trickler_ = std::thread([this, bytes, gap] {
        if (threadStart_) {
            threadStart_();
        }
        std::unique_lock<std::mutex> lock(trickleMutex_);
        for (const uint8_t byte : bytes) {
            // The gap comes before every byte, the first included: 10 bytes at 100 ms take at
            // least a second. The wait lets go of trickleMutex_ and ends early on a stop. Each
            // byte is a write of its own, so other frames can fall between two of them.
            if (trickleStop_.wait_for(lock, gap, [this] { return trickleStopping_; }) ||
                !writeBytes(&byte, 1)) {
                break;
            }
            ++trickled_;
        }
        const size_t sent = trickled_;
        // Records only the bytes written, and counts the frame as sent only if that is all of
        // them.
        capture_.record(Direction::FromCoprocessor,
                        sent == bytes.size() ? Outcome::Sent : Outcome::WriteGivenUp, bytes.data(),
                        sent);
        emit("tx-trickle-end " + std::to_string(trickled_.load()) + " of " +
             std::to_string(bytes.size()));
    });
    return true;
}

// Returns once the thread has ended, and does no harm when none runs. A byte being written is
// finished first, since the thread holds trickleMutex_ during the write.
void TembroSim::stopTrickle() {
    {
        std::lock_guard<std::mutex> lock(trickleMutex_);
        // Set under the mutex, so that the change cannot slip in between the thread's check and
        // its going to sleep, where the notification would be missed.
        trickleStopping_ = true;
    }
    trickleStop_.notify_all();
    if (trickler_.joinable()) {
        trickler_.join();
    }
    std::lock_guard<std::mutex> lock(trickleMutex_);
    // Cleared only after the join; left set, it would stop the next trickle before its first byte.
    trickleStopping_ = false;
}

void TembroSim::setReplyType(uint16_t requestType, uint16_t replyType) {
    // The reader looks the rules up while commands change them, hence the lock.
    std::lock_guard<std::mutex> lock(replyMutex_);
    replyTypes_[requestType] = replyType;
}

void TembroSim::clearReplyType(uint16_t requestType) {
    std::lock_guard<std::mutex> lock(replyMutex_);
    replyTypes_.erase(requestType);
}

// Without a rule the reply bit is flipped, not just set: with the 0x8000 named in the command
// help, 0x0012 is answered with 0x8012, and 0x8012 with 0x0012.
uint16_t TembroSim::replyTypeFor(uint16_t requestType) const {
    std::lock_guard<std::mutex> lock(replyMutex_);
    const auto rule = replyTypes_.find(requestType);
    return rule != replyTypes_.end()
               ? rule->second
               : static_cast<uint16_t>(requestType ^ tembro::frame::kReplyBit);
}

// Each entry holds a name, its arguments, a help text and the handler. execute builds the usage
// message from the arguments, so these must be kept in step with what the handler parses.
const std::vector<TembroSim::Command>& TembroSim::commands() {
    static const std::vector<Command> table{
        {"send", "TYPE [HEX]", "a frame of that type and payload", &TembroSim::sendCommand},
        {"raw", "HEX", "bytes as they are", &TembroSim::rawCommand},
        {"oversize", "TYPE [LEN]", "a header announcing LEN (default 1281) bytes, no payload",
         &TembroSim::oversizeCommand},
        {"truncate", "TYPE LEN [HEX]", "a header announcing LEN bytes, then only HEX",
         &TembroSim::truncateCommand},
        {"burst", "TYPE COUNT [HEX]", "COUNT equal frames back to back, in one write",
         &TembroSim::burstCommand},
        {"numbered", "TYPE COUNT LENGTH",
         "COUNT frames of LENGTH payload bytes back to back, each numbered from 0 in its first "
         "four bytes (big-endian)",
         &TembroSim::numberedCommand},
        {"pace", "BITS or off",
         "write at BITS bit/s from now on, 10 bits a byte, as a UART would; off: as fast as the "
         "line takes",
         &TembroSim::paceCommand},
        {"reply", "TYPE [REPLY]", "answer TYPE with REPLY (without REPLY: TYPE XOR 0x8000)",
         &TembroSim::replyCommand},
        {"silence", "on|off", "stop / resume answering requests", &TembroSim::silenceCommand},
        {"deaf", "on|off", "stop / resume reading the line (a hung co-processor)",
         &TembroSim::deafCommand},
        {"trickle", "MS TYPE [HEX] or stop",
         "a frame written one byte every MS ms, in the background; stop ends it early",
         &TembroSim::trickleCommand},
        {"noise", "drop AT, insert AT HEX, flip AT BIT, ber RATE SEED [KINDS] or off",
         "the byte AT bytes into what is sent from now on lost, a byte HEX gained before it, "
         "or its bit BIT (0 the lowest) flipped; every bit sent hit at RATE (0 to 0.5, 0 ends "
         "it), each hit one of KINDS (flip,drop,insert: default all), from SEED; off forgets "
         "what is to come; alone, \"noise sent N dropped N inserted N flipped N\"",
         &TembroSim::noiseCommand},
        {"counters", "", "the driver stand-in's counters as one \"driver ...\" line",
         &TembroSim::countersCommand},
        {"sleep", "MS", "wait (for scripts)", &TembroSim::sleepCommand},
        {"unplug", "MS",
         "take the line away for MS ms and bring it back at the same path (a new "
         "pseudo-terminal, or the driver stand-in mounted again)",
         &TembroSim::unplugCommand},
        {"fail", "MS", "the driver stand-in fails with EIO for MS ms, opens included",
         &TembroSim::failCommand},
    };
    return table;
}

// Runs one command on the caller's thread. The result is empty on success, for a blank line and
// for a line starting with #; otherwise it is the error text. Output that is not an error goes
// through emit instead.
std::string TembroSim::execute(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    if (!(in >> name) || name[0] == '#') {
        return "";
    }
    for (const Command& command : commands()) {
        if (name == command.name) {
            return (this->*command.run)(in, name + ": expected " + command.arguments);
        }
    }
    return "unknown command: " + name;
}

std::string TembroSim::sendCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    std::vector<uint8_t> bytes;
    if (!(in >> arg) || !parseType(arg, &type)) {
        return usage;
    }
    // Stricter than sendFrame, which takes up to 0xFFFF bytes; a longer payload has to go through
    // raw.
    if (!Hex::parse(rest(in), bytes) || bytes.size() > kMaxPayload) {
        return "send: bad payload";
    }
    return sendFrame(type, bytes) ? "" : "send: write failed";
}

std::string TembroSim::rawCommand(std::istringstream& in, const std::string& usage) {
    std::vector<uint8_t> bytes;
    // No upper limit on the length here, as raw bytes need not form a frame.
    if (!Hex::parse(rest(in), bytes) || bytes.empty()) {
        return usage;
    }
    return sendRaw(bytes) ? "" : "raw: write failed";
}

std::string TembroSim::oversizeCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    if (!(in >> arg) || !parseType(arg, &type)) {
        return usage;
    }
    // The smallest length over the limit, used when LEN is left out. A given LEN may be any 16-bit
    // number, even one within the limit.
    unsigned long number = kMaxPayload + 1;
    if (in >> arg && !parseNumber(arg, 10, 0xFFFF, &number)) {
        return "oversize: bad LEN";
    }
    return sendOversizeHeader(type, static_cast<uint16_t>(number)) ? "" : "oversize: write failed";
}

std::string TembroSim::truncateCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    unsigned long number = 0;
    std::vector<uint8_t> bytes;
    if (!(in >> arg) || !parseType(arg, &type) || !(in >> arg) ||
        !parseNumber(arg, 10, 0xFFFF, &number)) {
        return usage;
    }
    // At least one announced byte must be missing: LEN 4 takes up to three bytes of HEX, and LEN 0
    // is always refused.
    if (!Hex::parse(rest(in), bytes) || bytes.size() >= number) {
        return "truncate: HEX must be shorter than LEN";
    }
    return sendTruncated(type, static_cast<uint16_t>(number), bytes) ? ""
                                                                     : "truncate: write failed";
}

std::string TembroSim::burstCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    unsigned long number = 0;
    std::vector<uint8_t> bytes;
    if (!(in >> arg) || !parseType(arg, &type) || !(in >> arg) ||
        !parseNumber(arg, 10, kMaxBurstFrames, &number) || number == 0) {
        return usage;
    }
    // The payload limit and the limit on COUNT together bound the buffer that sendBurst reserves.
    if (!Hex::parse(rest(in), bytes) || bytes.size() > kMaxPayload) {
        return "burst: bad payload";
    }
    return sendBurst(type, bytes, number) ? "" : "burst: write failed";
}

std::string TembroSim::numberedCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    unsigned long number = 0;
    unsigned long length = 0;
    if (!(in >> arg) || !parseType(arg, &type) || !(in >> arg) ||
        !parseNumber(arg, 10, kMaxBurstFrames, &number) || number == 0 || !(in >> arg) ||
        !parseNumber(arg, 10, kMaxPayload, &length) || in >> arg) {
        return usage;
    }
    // The payload is filled with 0x5A; sendBurst then writes the frame's number over its first
    // four bytes. A LENGTH below 4 is accepted and cuts the number short.
    return sendBurst(type, std::vector<uint8_t>(length, 0x5A), number, true)
               ? ""
               : "numbered: write failed";
}

std::string TembroSim::paceCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    unsigned long bits = 0;
    // "off" leaves bits at 0, which means unpaced. A typed 0 is refused, so pacing is ended only
    // by the word.
    if (!(in >> arg) || (arg != "off" && (!parseNumber(arg, 10, kMaxPace, &bits) || bits == 0)) ||
        in >> arg) {
        return usage;
    }
    setPace(static_cast<uint32_t>(bits));
    return "";
}

std::string TembroSim::replyCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    uint16_t reply = 0;
    if (!(in >> arg) || !parseType(arg, &type)) {
        return usage;
    }
    // With no second type the rule is erased, and the type gets the default answer again.
    if (!(in >> arg)) {
        clearReplyType(type);
        return "";
    }
    if (!parseType(arg, &reply) || in >> arg) {
        return usage;
    }
    setReplyType(type, reply);
    return "";
}

std::string TembroSim::silenceCommand(std::istringstream& in, const std::string& usage) {
    bool on = false;
    if (!parseOnOff(in, &on)) {
        return usage;
    }
    setSilent(on);
    return "";
}

std::string TembroSim::deafCommand(std::istringstream& in, const std::string& usage) {
    bool on = false;
    if (!parseOnOff(in, &on)) {
        return usage;
    }
    // Turning it off also throws away what the daemon wrote in the meantime.
    setDeaf(on);
    return "";
}

std::string TembroSim::trickleCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    uint16_t type = 0;
    unsigned long number = 0;
    std::vector<uint8_t> bytes;
    // With no word at all `arg` stays empty, which parseNumber below refuses, so the usage text
    // comes back.
    if (in >> arg && arg == "stop") {
        stopTrickle();
        return "";
    }
    if (!parseNumber(arg, 10, 600000, &number) || number == 0 || !(in >> arg) ||
        !parseType(arg, &type)) {
        return usage;
    }
    if (!Hex::parse(rest(in), bytes) || bytes.size() > kMaxPayload) {
        return "trickle: bad payload";
    }
    // Success means only that the trickle has started. How far it got is told later by its
    // tx-trickle-end line.
    return trickleFrame(type, bytes, std::chrono::milliseconds(number)) ? "" : "trickle: failed";
}

std::string TembroSim::countersCommand(std::istringstream&, const std::string&) {
    const std::string line = countersLine();
    if (line.empty()) {
        return "counters: the link is not on the driver stand-in";
    }
    // Emitted and not returned, because callers take a non-empty result for an error.
    emit(line);
    return "";
}

std::string TembroSim::sleepCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    unsigned long number = 0;
    if (!(in >> arg) || !parseNumber(arg, 10, 600000, &number)) {
        return usage;
    }
    // Holds up only the caller; the reader keeps answering and a trickle keeps running.
    std::this_thread::sleep_for(std::chrono::milliseconds(number));
    return "";
}

std::string TembroSim::unplugCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    unsigned long number = 0;
    if (!(in >> arg) || !parseNumber(arg, 10, 600000, &number)) {
        return usage;
    }
    std::string error;
    // Returns only after the line is back or has failed to come back. A trickle under way is
    // stopped by the close and not resumed.
    return unplug(std::chrono::milliseconds(number), &error) ? "" : "unplug: " + error;
}

std::string TembroSim::failCommand(std::istringstream& in, const std::string& usage) {
    std::string arg;
    unsigned long number = 0;
    if (!(in >> arg) || !parseNumber(arg, 10, 600000, &number)) {
        return usage;
    }
    // The next command of a script runs only after the driver works again.
    return failDriver(std::chrono::milliseconds(number)) ? "" : "fail: only on the driver stand-in";
}

// Tries one form of the command after the other. The closing `!(in >> arg)` in a form's test
// demands that no word is left over; a line that fits none falls through to the usage text.
std::string TembroSim::noiseCommand(std::istringstream& in, const std::string& usage) {
    std::string what;
    if (!(in >> what)) {
        emit(noiseLine());
        return "";
    }
    std::string arg;
    unsigned long number = 0;
    if (what == "off" && !(in >> arg)) {
        noise_.stop();
        return "";
    }
    if (what == "ber") {
        char* end = nullptr;
        double rate = 0;
        unsigned long seed = 0;
        // Written as !(rate >= 0) so that "nan", which strtod accepts, is refused along with
        // negative rates.
        if (!(in >> arg) || (rate = strtod(arg.c_str(), &end), *end != '\0') || !(rate >= 0) ||
            rate > 0.5 || !(in >> arg) || !parseNumber(arg, 10, 0xFFFFFFFF, &seed)) {
            return "noise ber: expected RATE (0 to 0.5) SEED [KINDS]";
        }
        std::vector<LineNoise::Kind> kinds;
        // Stays in force when no KINDS word follows, since an extraction that finds the end of the
        // line leaves the string as it was.
        std::string list = "flip,drop,insert";
        in >> list;
        std::istringstream names(list);
        // An unknown or empty name refuses the whole command before any noise is set, as in
        // "flip,,drop". A name given twice goes into the list twice.
        for (std::string name; std::getline(names, name, ',');) {
            if (name == "flip") {
                kinds.push_back(LineNoise::Kind::Flip);
            } else if (name == "drop") {
                kinds.push_back(LineNoise::Kind::Drop);
            } else if (name == "insert") {
                kinds.push_back(LineNoise::Kind::Insert);
            } else {
                return "noise ber: KINDS is a list of flip, drop and insert";
            }
        }
        if (kinds.empty() || in >> arg) {
            return "noise ber: expected RATE (0 to 0.5) SEED [KINDS]";
        }
        noise_.setBitErrorRate(rate, static_cast<uint32_t>(seed), kinds);
        return "";
    }
    // A fault AT bytes into what is sent from now on.
    std::vector<uint8_t> value;
    if (!(in >> arg) || !parseNumber(arg, 10, 0xFFFFFFFF, &number)) {
        return usage;
    }
    if (what == "drop" && !(in >> arg)) {
        noise_.schedule(number, LineNoise::Kind::Drop, 0);
        return "";
    }
    // HEX must be exactly one byte, such as 7E.
    if (what == "insert" && in >> arg && Hex::parse(arg, value) && value.size() == 1 &&
        !(in >> arg)) {
        noise_.schedule(number, LineNoise::Kind::Insert, value[0]);
        return "";
    }
    unsigned long bit = 0;
    // Bits 0 to 7 only: flipping bit 3 turns 0x10 into 0x18.
    if (what == "flip" && in >> arg && parseNumber(arg, 10, 7, &bit) && !(in >> arg)) {
        noise_.schedule(number, LineNoise::Kind::Flip, static_cast<uint8_t>(bit));
        return "";
    }
    return usage;
}

std::vector<LineNoise::Fault> TembroSim::noiseFaults() const {
    // A copy is returned under the lock, because writers may add faults at the same time.
    std::lock_guard<std::mutex> lock(framesMutex_);
    return faults_;
}

std::vector<SimFrame> TembroSim::receivedFrames() const {
    std::lock_guard<std::mutex> lock(framesMutex_);
    return frames_;
}

// `count` is the total number of frames kept, not of new ones: to wait for a second frame, pass 2.
// Returns true at once if they are already there. When frames are not kept, the total does not
// grow and the wait runs into its timeout.
bool TembroSim::waitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(framesMutex_);
    return framesChanged_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

// The lock keeps lines from the reader, the trickle and the callers from mixing. The sink is
// called with it held, so a sink that causes another emit on the same thread would deadlock.
void TembroSim::emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(emitMutex_);
    if (sink_) {
        sink_(line);
    } else {
        printf("%s\n", line.c_str());
        // Standard output is buffered in blocks when it goes to a pipe; without the flush a
        // reading program would get the lines late.
        fflush(stdout);
    }
}

// Two upper-case digits per byte, high half first: 0x0A gives "0A". A length of 0 gives an empty
// string.
std::string TembroSim::toHex(const uint8_t* data, size_t length) {
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text += hexDigit(data[i] >> 4);
        text += hexDigit(data[i]);
    }
    return text;
}
