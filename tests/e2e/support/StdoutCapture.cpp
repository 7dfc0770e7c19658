/*
 * Replaces the process's stdout with a pipe and has a thread cut what arrives into lines for log_.
 * Text waits first in stdio's buffer and then in the pipe, so stdout is flushed before each switch
 * of the descriptor and whenever the log has to catch up.
 */
#include "StdoutCapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tembro::test {

namespace {
// A line that never occurs in real output marks how far the log has been read.
constexpr const char kSyncMarker[] = "\x01sync\x01";
}  // namespace

StdoutCapture::StdoutCapture() {
    fflush(stdout);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    savedStdout_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    // Stdout itself is now a write end. Were this second one left open, restoring stdout would not
    // end the reader and the join in the destructor would hang.
    close(fds[1]);
    readFd_ = fds[0];
    log_.setPoke([] { fflush(stdout); });
    reader_ = std::thread(&StdoutCapture::readLoop, this);
}

StdoutCapture::~StdoutCapture() {
    fflush(stdout);
    if (savedStdout_ >= 0) {
        // Closing the last write end of the pipe ends the reader.
        dup2(savedStdout_, STDOUT_FILENO);
        close(savedStdout_);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    log_.setPoke(nullptr);
}

void StdoutCapture::sync() {
    // Taken before the marker is printed, so that the marker of an earlier sync cannot satisfy
    // this wait.
    const size_t from = log_.size();
    printf("%s\n", kSyncMarker);
    fflush(stdout);
    log_.waitForExact(kSyncMarker, std::chrono::seconds(30), from);
}

void StdoutCapture::readLoop() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(readFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            log_.add(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // Output that ends without a newline still becomes a line.
    if (!pending.empty()) {
        log_.add(pending);
    }
    close(readFd_);
}

}  // namespace tembro::test
