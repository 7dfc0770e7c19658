/*
 * Turns inotify events into a bit mask of the paths they touch. add() watches the parent
 * directory, not the file, so a path can be watched before its file exists and after it is
 * replaced; changes() matches each event's watch and name against the list add() built. Neither
 * takes a lock, so the caller serialises them.
 */
#include "bridge/SocketDirectoryWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What can make a path name another socket, or the same one pass or fail
// the daemon's ownership check.
constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

SocketDirectoryWatch::SocketDirectoryWatch() : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

SocketDirectoryWatch::~SocketDirectoryWatch() {
    if (fd >= 0) {
        close(fd);
    }
}

int SocketDirectoryWatch::add(const std::string& path, std::string* error) {
    if (fd < 0) {
        *error = "no inotify descriptor";
        return -1;
    }
    if (paths.size() == kMaxPaths) {
        *error = "too many paths";
        return -1;
    }
    // "/run/a.sock" is watched as "a.sock" in "/run", "/a.sock" in "/", and a bare "a.sock" in the
    // working directory.
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    // The same directory twice gives the same watch.
    const int watch = inotify_add_watch(fd, directory.c_str(), kEvents | IN_ONLYDIR);
    if (watch < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    // Entries are never removed, so an index stays its path's bit for good.
    paths.push_back({watch, slash == std::string::npos ? path : path.substr(slash + 1)});
    return static_cast<int>(paths.size() - 1);
}

uint32_t SocketDirectoryWatch::changes() {
    uint32_t changed = 0;
    if (fd < 0) {
        return changed;
    }
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = read(fd, events, sizeof events);
        // The descriptor is non-blocking, so a drained queue ends the loop here with EAGAIN.
        if (n <= 0) {
            return changed;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // An overflow event names no watch, so every bit is set, those of unused numbers too.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                changed = ~uint32_t{0};
                continue;
            }
            for (size_t i = 0; i < paths.size(); ++i) {
                // Events without a name concern the directory itself. Paths in one directory share
                // a watch number, so the name tells them apart.
                if (event->len != 0 && paths[i].watch == event->wd &&
                    paths[i].name == event->name) {
                    changed |= uint32_t{1} << i;
                }
            }
        }
    }
}
