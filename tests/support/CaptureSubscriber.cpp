/*
 * Subscribes to a monitor socket's capture and reads the stream on a second thread. start()
 * connects and completes the handshake on the caller's thread, and only then lets run() have the
 * socket. run() feeds what it receives to a CaptureReader, whose callback updates the counters and
 * calls the sink. The counters are atomic, so they can be read while the stream is running.
 */
#include "tests/support/CaptureSubscriber.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "protocol/CaptureReader.h"
#include "protocol/LinkCapture.h"

CaptureSubscriber::~CaptureSubscriber() {
    stop();
}

bool CaptureSubscriber::start(const std::string& path, std::string* error, Sink recordSink) {
    sink = std::move(recordSink);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "cannot reach " + path + ": " + std::strerror(errno);
        // The descriptor stays in fd here and below; stop(), which the destructor calls, closes
        // it.
        return false;
    }
    const std::string command = std::string(tembro::monitor::kCapture) + "\n";
    char status[3] = {};
    // Exactly three bytes are awaited, so capture data that follows the reply at once stays in the
    // socket for run().
    if (send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(command.size()) ||
        recv(fd, status, sizeof status, MSG_WAITALL) != 3 || std::memcmp(status, "ok\n", 3) != 0) {
        *error = "the monitor refused the capture";
        return false;
    }
    thread = std::thread(&CaptureSubscriber::run, this);
    return true;
}

void CaptureSubscriber::stop() {
    stopping = true;
    // Joined before the close, because run() still polls and reads fd until it ends.
    if (thread.joinable()) {
        thread.join();
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void CaptureSubscriber::run() {
    CaptureReader reader;
    unsigned char chunk[65536];
    while (!stopping) {
        pollfd readable{fd, POLLIN, 0};
        // The 50 ms limit lets the loop see stopping on a silent connection.
        if (poll(&readable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        const bool wellFormed = reader.read(chunk, static_cast<size_t>(n),
                                            [this](const tembro::capture::Record& record) {
                                                // A note adds the number it carries to lost_ and
                                                // reaches neither records_ nor the sink.
                                                if (record.isLostNote()) {
                                                    lost_ += record.lost();
                                                    return;
                                                }
                                                ++records_;
                                                if (sink) {
                                                    sink(record);
                                                }
                                            });
        if (!wellFormed) {
            std::fprintf(stderr, "capture subscriber: %s\n", reader.fault());
            break;
        }
    }
}
