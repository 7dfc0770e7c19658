/*
 * Plays the far end of a serial line on a pseudo-terminal. open() sets up the terminal pair and
 * the link, then starts a thread that collects bytes from the master, cuts them into frames and
 * writes each back with a changed type. burst() writes from the caller's thread, so both go
 * through writeAll(), whose mutex keeps their frames apart.
 */
#include "EchoCoprocessor.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

EchoCoprocessor::~EchoCoprocessor() {
    close();
}

bool EchoCoprocessor::open(const std::string& linkPath, std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    slave = ptsname(master);
    // Held open so that the line stays up between the daemon's opens.
    slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode keeps the terminal from echoing bytes back or translating them, which would corrupt
    // binary frames.
    termios tty{};
    tcgetattr(slaveFd, &tty);
    cfmakeraw(&tty);
    tcsetattr(slaveFd, TCSANOW, &tty);
    // symlink() fails if the name exists, so one left by an earlier run goes first.
    unlink(linkPath.c_str());
    if (symlink(slave.c_str(), linkPath.c_str()) != 0) {
        error = "cannot link " + linkPath + ": " + std::strerror(errno);
        return false;
    }
    link = linkPath;
    reader = std::thread(&EchoCoprocessor::readLoop, this);
    return true;
}

void EchoCoprocessor::close() {
    // The reader notices this after its poll of at most 50 ms, and is joined before the
    // descriptors it uses are closed.
    stopping = true;
    if (reader.joinable()) {
        reader.join();
    }
    if (!link.empty()) {
        unlink(link.c_str());
        link.clear();
    }
    if (slaveFd >= 0)
        ::close(slaveFd);
    if (master >= 0)
        ::close(master);
    slaveFd = master = -1;
}

// The header holds the length in two bytes, so payloadLength must not exceed 65535. Payload bytes
// count up from the frame's index: frame 2 starts 2, 3, 4, wrapping after 255.
void EchoCoprocessor::burst(uint16_t type, size_t payloadLength, size_t count) {
    std::vector<uint8_t> frames;
    frames.reserve(count * (4 + payloadLength));
    for (size_t i = 0; i < count; ++i) {
        frames.push_back(static_cast<uint8_t>(type >> 8));
        frames.push_back(static_cast<uint8_t>(type));
        frames.push_back(static_cast<uint8_t>(payloadLength >> 8));
        frames.push_back(static_cast<uint8_t>(payloadLength));
        for (size_t j = 0; j < payloadLength; ++j) {
            frames.push_back(static_cast<uint8_t>(i + j));
        }
    }
    writeAll(frames.data(), frames.size());
}

void EchoCoprocessor::writeAll(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> lock(writeMutex);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(master, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd writable{master, POLLOUT, 0};
            poll(&writable, 1, 10);
        }
    }
}

void EchoCoprocessor::readLoop() {
    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    while (!stopping) {
        pollfd readable{master, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) {
            continue;
        }
        pending.insert(pending.end(), chunk, chunk + n);
        // One read may bring several frames or part of one; an incomplete frame stays in pending
        // until more arrives. Length bytes 00 0C mean 12 payload bytes, so 16 must be there.
        while (pending.size() >= 4) {
            const size_t payload = static_cast<size_t>(pending[2] << 8 | pending[3]);
            if (pending.size() < 4 + payload) {
                break;
            }
            uint16_t type = static_cast<uint16_t>(pending[0] << 8 | pending[1]);
            // The plain rule would turn 0x0900 into 0x8900; 0x0123 becomes 0x8123.
            type = type == 0x0900 ? 0x8901 : static_cast<uint16_t>(type ^ 0x8000);
            pending[0] = static_cast<uint8_t>(type >> 8);
            pending[1] = static_cast<uint8_t>(type);
            writeAll(pending.data(), 4 + payload);
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(4 + payload));
            ++answered;
        }
    }
}
