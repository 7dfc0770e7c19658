/*
 * Drains a non-blocking inotify queue into a tally by file name whenever a count is asked for.
 * There is no thread: events wait in the kernel from the constructor on, and writes() collects
 * them before it looks up the name, giving 0 for a name not seen.
 */
#include "tests/e2e/support/FileWriteWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace tembro::test {

FileWriteWatch::FileWriteWatch(const std::string& directory) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
        watch_ = inotify_add_watch(fd_, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
}

FileWriteWatch::~FileWriteWatch() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

size_t FileWriteWatch::writes(const std::string& name) {
    collect();
    const auto found = writes_.find(name);
    return found == writes_.end() ? 0 : found->second;
}

void FileWriteWatch::collect() {
    if (fd_ < 0) {
        return;
    }
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // EAGAIN: every queued event has been read
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) {
                ++writes_[event->name];
            }
            // An event is a fixed header followed by len bytes of padded name, so the next one
            // starts after both.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace tembro::test
