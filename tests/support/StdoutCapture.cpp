#include "tests/support/StdoutCapture.h"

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
    close(fds[1]);
    readFd_ = fds[0];
    log_.setPoke([] { fflush(stdout); });
    reader_ = std::thread([this] {
        log_.readFrom(readFd_);
        close(readFd_);
    });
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
    const size_t from = log_.size();
    printf("%s\n", kSyncMarker);
    fflush(stdout);
    log_.waitForExact(kSyncMarker, std::chrono::seconds(30), from);
}

}  // namespace tembro::test
