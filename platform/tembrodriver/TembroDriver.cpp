// Serves one file through FUSE and carries its bytes over a paced line to a socket pair. One
// thread takes the kernel's requests and runs the file operations, which read and fill the line's
// buffers; a second runs the line in passes and sleeps between them. A write or a new rate wakes
// the line thread through an eventfd, and a pass that changes readiness wakes pollers through
// handles kept under a mutex. Opening sets up directory, sockets, events, mount and then threads;
// closing joins the threads before it releases what they use.
#define FUSE_USE_VERSION 35

#include "platform/tembrodriver/TembroDriver.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kFileName[] = "tembro_driver";
// The private requests of the controller's driver.
constexpr unsigned int kDropReceived = 314;
// The request numbers here are all below 65536, so the size bits of an ioctl number are zero and
// FUSE copies no argument data: the rate has to travel as the argument value itself.
constexpr unsigned int kSetLineRate = 628;
constexpr unsigned int kBytesWaiting = 1256;
// The line thread sleeps at least this long between timed passes, so that a
// fast line moves bytes in batches instead of waking per byte, as a UART
// raises an interrupt per few FIFO bytes (16 take 174 µs at 921600 bit/s).
constexpr auto kMinimumNap = std::chrono::microseconds(200);
// Far-end socket buffers: small, so that a far end writing faster than the
// line is soon held back, and one that stops reading soon fills the line.
constexpr int kSocketBuffer = 4096;

// Takes -1 as well, because close() also runs after an open() that failed before the events were
// made.
void signalEvent(int fd) {
    if (fd >= 0) {
        const uint64_t one = 1;
        // A full counter still wakes the reader; nothing to do on failure.
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
}

// One read returns the whole count and resets it: three signals before it give 3 and cost one
// wake-up. The descriptor is non-blocking, so an empty event returns at once.
void drainEvent(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // Marks it closed, so that a second close(), such as the destructor's, does not close a
        // number the process has since reused.
        fd = -1;
    }
}

bool isFile(const char* path) {
    return path != nullptr && path[0] == '/' && strcmp(path + 1, kFileName) == 0;
}

}  // namespace

// The far end as the line sees it: the stand-in's end of the socket pair.
class TembroDriver::Far : public DriverLine::FarEnd {
  public:
    explicit Far(int fd) : fd_(fd) {}
    size_t receive(uint8_t* data, size_t length) override {
        const ssize_t n = ::recv(fd_, data, length, MSG_DONTWAIT);
        // A result of 0 is the peer's orderly shutdown; EAGAIN and EINTR only mean no bytes this
        // time. The caller gets 0 in all these cases and tells them apart by closed().
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            closed_ = true;
        }
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t send(const uint8_t* data, size_t length) override {
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which by default
        // ends the process.
        const ssize_t n = ::send(fd_, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            closed_ = true;
        }
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The owner closed its end: nothing more to wait for there.
    bool closed() const { return closed_; }

  private:
    // Borrowed: this is lineEnd_, which TembroDriver::close() closes once the line thread has
    // ended.
    int fd_;
    bool closed_ = false;
};

// The file system's operations; each finds the stand-in in the context.
struct TembroDriverOps {
    static TembroDriver* self() {
        return static_cast<TembroDriver*>(fuse_get_context()->private_data);
    }

    static void* init(fuse_conn_info*, fuse_config* cfg) {
        // Every read and write reaches the stand-in as it comes: no caches.
        cfg->direct_io = 1;
        cfg->kernel_cache = 0;
        // With zero timeouts the kernel keeps no attributes or names, found or missing, and asks
        // again each time.
        cfg->attr_timeout = 0;
        cfg->entry_timeout = 0;
        cfg->negative_timeout = 0;
        // FUSE replaces private_data with what init returns, so this must hand back the same
        // pointer or self() would break.
        return fuse_get_context()->private_data;
    }

    static int getattr(const char* path, struct stat* st, fuse_file_info*) {
        memset(st, 0, sizeof *st);
        st->st_uid = getuid();
        st->st_gid = getgid();
        if (strcmp(path, "/") == 0) {
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        }
        if (isFile(path)) {
            // A regular file, not a device node. Its size stays 0 from the memset; direct_io lets
            // reads through regardless of it.
            st->st_mode = S_IFREG | 0660;
            st->st_nlink = 1;
            return 0;
        }
        return -ENOENT;
    }

    static int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                       fuse_readdir_flags) {
        if (strcmp(path, "/") != 0) {
            return -ENOTDIR;
        }
        // Offset 0 in each call tells the library to take the whole listing in one go, which is
        // why the offset parameter goes unused.
        fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buf, kFileName, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        return 0;
    }

    static int open(const char* path, fuse_file_info* fi) {
        if (!isFile(path)) {
            return -ENOENT;
        }
        if (self()->failing_) {
            return -EIO;
        }
        fi->direct_io = 1;
        fi->nonseekable = 1;
        fi->keep_cache = 0;
        // A number of its own for each opening; it keys pollHandles_, so release drops only the
        // handle of the opening that ended.
        fi->fh = self()->nextHandle_++;
        return 0;
    }

    // Opening with O_TRUNC (a shell's redirection) is harmless.
    static int truncate(const char* path, off_t, fuse_file_info*) {
        // The length is ignored and nothing held or queued is dropped.
        return isFile(path) ? 0 : -EACCES;
    }

    static int release(const char*, fuse_file_info* fi) {
        self()->dropPollHandle(fi->fh);
        return 0;
    }

    static int read(const char*, char* buf, size_t size, off_t, fuse_file_info*) {
        TembroDriver* driver = self();
        if (driver->failing_) {
            return -EIO;
        }
        if (size == 0) {
            return 0;
        }
        // Capped because the count goes back as an int, where negative values mean errors.
        const size_t n =
            driver->line_.read(reinterpret_cast<uint8_t*>(buf), std::min<size_t>(size, INT_MAX));
        if (n == 0) {
            // A 0 here looks like end of file to the reader, while EAGAIN says to try again; the
            // options choose which one callers meet.
            return driver->options_.emptyRead == DriverOptions::EmptyRead::Zero ? 0 : -EAGAIN;
        }
        return static_cast<int>(n);
    }

    static int write(const char*, const char* buf, size_t size, off_t, fuse_file_info*) {
        TembroDriver* driver = self();
        if (driver->failing_) {
            return -EIO;
        }
        if (size == 0) {
            return 0;
        }
        const size_t n = driver->line_.write(reinterpret_cast<const uint8_t*>(buf),
                                             std::min<size_t>(size, INT_MAX));
        if (n == 0) {
            return -EAGAIN;
        }
        // The line thread may be asleep with no timeout; without this the queued bytes could wait
        // until something else woke it.
        driver->wakeLine();
        return static_cast<int>(n);
    }

    static int ioctl(const char*, unsigned int cmd, void* arg, fuse_file_info*, unsigned int flags,
                     void*) {
        TembroDriver* driver = self();
        if ((flags & FUSE_IOCTL_DIR) != 0) {
            return -ENOTTY;
        }
        if (driver->failing_) {
            return -EIO;
        }
        switch (cmd) {
            case kDropReceived:
                driver->line_.dropReceived();
                return 0;
            case kSetLineRate: {
                const uintptr_t rate = reinterpret_cast<uintptr_t>(arg);
                // The range is checked before the cast: 4294967296 would otherwise be cut to a
                // rate of 0.
                if (rate == 0 || rate > UINT32_MAX) {
                    return -EINVAL;
                }
                driver->line_.setRate(static_cast<uint32_t>(rate));
                // A nap under way was set before the rate changed; waking starts a new pass at
                // once.
                driver->wakeLine();
                return 0;
            }
            case kBytesWaiting:
                // The count is the ioctl's own result, so it must stay a non-negative int.
                return static_cast<int>(std::min<size_t>(driver->line_.held(), INT_MAX));
            default:
                // Terminal requests included: this is no terminal.
                return -ENOTTY;
        }
    }

    static int poll(const char*, fuse_file_info* fi, fuse_pollhandle* ph, unsigned* revents) {
        TembroDriver* driver = self();
        if (driver->options_.poll == DriverOptions::Poll::None) {
            // What the library answers for a file system without poll, except
            // that the handle it made is not leaked: the kernel then reports
            // the file always ready and asks no more.
            if (ph != nullptr) {
                fuse_pollhandle_destroy(ph);
            }
            return -ENOSYS;
        }
        // Kept before the state is read, so a change in between is notified.
        if (ph != nullptr) {
            // The map owns the handle from here on.
            driver->keepPollHandle(fi->fh, ph);
        }
        unsigned events = 0;
        // Failure is added to the ordinary readiness, so a poller can see an error together with
        // readable or writable.
        if (driver->failing_) {
            events |= POLLERR | POLLHUP;
        }
        if (driver->line_.readable()) {
            events |= POLLIN | POLLRDNORM;
        }
        if (driver->line_.writable()) {
            events |= POLLOUT | POLLWRNORM;
        }
        *revents = events;
        return 0;
    }
};

TembroDriver::TembroDriver(const DriverOptions& options) : options_(options), line_(options) {}

void TembroDriver::setFailing(bool failing) {
    // Set before the wake-up, since a woken poller asks again and must find the new state.
    failing_ = failing;
    notifyPollers();
}

TembroDriver::~TembroDriver() {
    close();
}

bool TembroDriver::open(std::string* error) {
    auto fail = [&](const std::string& what, int code) {
        if (error != nullptr) {
            *error = what + ": " + strerror(code);
        }
        // Works after any step, because close() tests each resource for its unset value (-1, null,
        // empty or not joinable) before releasing it.
        close();
        return false;
    };
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        return fail("the driver stand-in needs /dev/fuse", errno);
    }
    const char* tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tembrodrv.XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr) {
        return fail("mkdtemp " + dir, errno);
    }
    // Set only once the directory exists, so that close() removes nothing it did not make.
    mountDir_ = dir;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        return fail("socketpair", errno);
    }
    lineEnd_ = pair[0];
    farEnd_ = pair[1];
    for (int fd : pair) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    stopEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    lineEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stopEvent_ < 0 || lineEvent_ < 0) {
        return fail("eventfd", errno);
    }

    fuse_operations ops{};
    ops.init = &TembroDriverOps::init;
    ops.getattr = &TembroDriverOps::getattr;
    ops.readdir = &TembroDriverOps::readdir;
    ops.open = &TembroDriverOps::open;
    ops.truncate = &TembroDriverOps::truncate;
    ops.release = &TembroDriverOps::release;
    ops.read = &TembroDriverOps::read;
    ops.write = &TembroDriverOps::write;
    ops.ioctl = &TembroDriverOps::ioctl;
    ops.poll = &TembroDriverOps::poll;
    // The daemon may run as another user than the stand-in's owner.
    const char* argv[] = {
        "tembrodriver", "-o",
        getuid() == 0 ? "fsname=tembrodriver,allow_other" : "fsname=tembrodriver"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    // Passing this makes it the private_data that self() reads.
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    // Parsing may have copied the arguments.
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        return fail("fuse_new", EINVAL);
    }
    if (fuse_mount(fuse_, mountDir_.c_str()) != 0) {
        return fail("mounting the driver stand-in on " + mountDir_, errno != 0 ? errno : EIO);
    }
    mounted_ = true;
    filePath_ = mountDir_ + "/" + kFileName;
    // An earlier close() leaves this true; it has to be cleared before the threads start or both
    // would end at once.
    stop_ = false;
    server_ = std::thread(&TembroDriver::serveLoop, this);
    lineThread_ = std::thread(&TembroDriver::lineLoop, this);
    return true;
}

void TembroDriver::close() {
    // Set before the signals, so that a thread woken by them finds it true.
    stop_ = true;
    signalEvent(stopEvent_);
    signalEvent(lineEvent_);
    if (server_.joinable()) {
        server_.join();
    }
    if (lineThread_.joinable()) {
        lineThread_.join();
    }
    {
        // The threads are gone, but setFailing() can still come from the owner's thread. Clearing
        // the map leaves it no handle of a session about to be destroyed.
        std::lock_guard<std::mutex> lock(pollMutex_);
        for (auto& entry : pollHandles_) {
            fuse_pollhandle_destroy(entry.second);
        }
        pollHandles_.clear();
    }
    if (fuse_ != nullptr) {
        if (mounted_) {
            fuse_unmount(fuse_);
            mounted_ = false;
        }
        // Closes the connection: requests of openers still holding the file
        // fail from here on.
        fuse_destroy(fuse_);
        fuse_ = nullptr;
    }
    if (!mountDir_.empty()) {
        // rmdir needs an empty directory that is not a mount point, so it comes after the unmount.
        rmdir(mountDir_.c_str());
        mountDir_.clear();
    }
    filePath_.clear();
    closeFd(farEnd_);
    closeFd(lineEnd_);
    closeFd(stopEvent_);
    closeFd(lineEvent_);
}

void TembroDriver::serveLoop() {
    fuse_session* session = fuse_get_session(fuse_);
    const int fd = fuse_session_fd(session);
    fuse_buf buf{};
    while (!stop_ && !fuse_session_exited(session)) {
        // Waiting on the stop event as well lets close() end this thread when no request arrives.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        const int n = fuse_session_receive_buf(session, &buf);
        // Passing conditions: an interrupted call, nothing to read, or a request withdrawn before
        // it was read.
        if (n == -EINTR || n == -EAGAIN || n == -ENOENT) {
            continue;
        }
        if (n <= 0) {
            break;  // unmounted from outside, or the connection is gone
        }
        fuse_session_process_buf(session, &buf);
    }
    // The library allocates this memory on the first receive and reuses it; it is still null,
    // which free accepts, if none came.
    free(buf.mem);
}

void TembroDriver::lineLoop() {
    Far far(lineEnd_);
    bool farReadable = false;
    bool farWritable = false;
    while (!stop_) {
        const DriverLine::Pass next =
            line_.pass(DriverLine::Clock::now(), far, farReadable, farWritable);
        if (next.readinessChanged) {
            notifyPollers();
        }
        short events = 0;
        if (!far.closed()) {
            // Once the far end has closed it is no longer polled: a hang-up is reported whatever
            // events are asked for, and would wake the loop without end.
            events = static_cast<short>((next.waitFarReadable ? POLLIN : 0) |
                                        (next.waitFarWritable ? POLLOUT : 0));
        }
        // poll skips a negative descriptor, so with no events wanted only the line event can end
        // the wait early.
        pollfd fds[2] = {{lineEvent_, POLLIN, 0}, {events != 0 ? lineEnd_ : -1, events, 0}};
        timespec nap{};
        const timespec* timeout = nullptr;
        if (next.timed) {
            // A wakeAt already past gives a negative wait, which becomes the minimum nap. At
            // 921600 bit/s a byte takes about 10.9 µs, so 200 µs covers some 18 bytes.
            const auto wait = std::max<DriverLine::Clock::duration>(
                next.wakeAt - DriverLine::Clock::now(), kMinimumNap);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            nap.tv_sec = static_cast<time_t>(ns / 1000000000);
            nap.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &nap;
        }
        // ppoll takes nanoseconds, where poll would round to milliseconds. After EINTR the revents
        // are still 0, so the loop just makes another pass.
        if (ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents != 0) {
            // Drained before the next pass: a write that signals after this leaves the event set
            // and brings one more pass, so its bytes are not overlooked.
            drainEvent(lineEvent_);
        }
        // Hang-up and error count as ready both ways, so that the pass can try the socket and Far
        // can learn that it is closed.
        farReadable = (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        farWritable = (fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    }
}

void TembroDriver::wakeLine() {
    signalEvent(lineEvent_);
}

void TembroDriver::notifyPollers() {
    std::lock_guard<std::mutex> lock(pollMutex_);
    // Each handle serves one notification and is then destroyed; a poller that still waits brings
    // a new one with its next poll.
    for (auto& entry : pollHandles_) {
        fuse_notify_poll(entry.second);
        fuse_pollhandle_destroy(entry.second);
    }
    pollHandles_.clear();
}

void TembroDriver::keepPollHandle(uint64_t handle, fuse_pollhandle* ph) {
    std::lock_guard<std::mutex> lock(pollMutex_);
    // Yields null for an opening not yet in the map. A handle still there is superseded and freed,
    // so each opening keeps at most one.
    auto& slot = pollHandles_[handle];
    if (slot != nullptr) {
        fuse_pollhandle_destroy(slot);
    }
    slot = ph;
}

void TembroDriver::dropPollHandle(uint64_t handle) {
    std::lock_guard<std::mutex> lock(pollMutex_);
    const auto found = pollHandles_.find(handle);
    // The opening may have no handle, because it never polled or because notifyPollers() has
    // already used it up.
    if (found != pollHandles_.end()) {
        fuse_pollhandle_destroy(found->second);
        pollHandles_.erase(found);
    }
}
