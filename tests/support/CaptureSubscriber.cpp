#include "CaptureSubscriber.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "LinkCapture.h"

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
        return false;
    }
    const std::string command = std::string(tembro::monitor::kCapture) + "\n";
    char status[3] = {};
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
    if (thread.joinable()) {
        thread.join();
    }
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void CaptureSubscriber::run() {
    using namespace tembro::capture;
    std::vector<unsigned char> stream;
    unsigned char chunk[65536];
    bool headerDone = false;
    while (!stopping) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        stream.insert(stream.end(), chunk, chunk + n);
        size_t at = 0;
        if (!headerDone && stream.size() >= kGlobalHeaderLength) {
            at = kGlobalHeaderLength;
            headerDone = true;
        }
        while (headerDone && stream.size() - at >= kRecordHeaderLength &&
               stream.size() - at >= recordLength(stream.data() + at)) {
            const unsigned char* pseudo = stream.data() + at + kRecordHeaderLength;
            if (pseudo[1] == static_cast<uint8_t>(Direction::Note) &&
                pseudo[3] == static_cast<uint8_t>(Outcome::LostRecords)) {
                lost_ += uint64_t{pseudo[4]} << 24 | pseudo[5] << 16 | pseudo[6] << 8 | pseudo[7];
            } else {
                ++records_;
                if (sink) {
                    sink(pseudo, pseudo + kPseudoHeaderLength,
                         recordLength(stream.data() + at) - kRecordHeaderLength -
                             kPseudoHeaderLength);
                }
            }
            at += recordLength(stream.data() + at);
        }
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    }
}
