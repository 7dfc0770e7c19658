/*
 * Runs a child process on one end of a socket pair and turns what it writes into a growing list of
 * lines. A reader thread appends to that list under the mutex and signals the change; callers scan
 * it for a prefix from an index they remember, so lines must not be removed. start() comes first,
 * run() then sends one command at a time and cuts its output out of the list, and stop() ends the
 * process, the thread and the socket in that order.
 */
#include "tools/controller/ShellSession.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char kDone[] = "@@done ";
}  // namespace

std::string ShellSession::Result::text() const {
    std::string all;
    for (const std::string& line : lines) {
        all += line;
        all += '\n';
    }
    return all;
}

ShellSession::~ShellSession() {
    stop("exit", std::chrono::seconds(5));
}

bool ShellSession::start(const std::vector<std::string>& argv, const std::string& greeting,
                         const std::string& ready, std::chrono::seconds timeout,
                         std::string* error) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The signal comes when the thread that called start() ends, so that thread has to outlive
        // the session.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ends[1], STDIN_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        dup2(ends[1], STDERR_FILENO);
        execvp(args[0], args.data());
        fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
        _exit(127);
    }
    // While this copy stayed open, the reader would not see the end of the stream when the child
    // ends.
    close(ends[1]);
    if (pid_ < 0) {
        close(ends[0]);
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    socket_ = ends[0];
    ended_ = false;
    reader_ = std::thread([this] { readOutput(); });
    if (!greeting.empty() && !send(greeting + "\n")) {
        *error = "could not send to " + argv[0];
        return false;
    }
    size_t at = 0;
    if (!waitForLine(ready, 0, std::chrono::steady_clock::now() + timeout, &at)) {
        // ended_ tells an early exit from a slow start; a process still running is left to stop().
        std::lock_guard<std::mutex> lock(mutex_);
        *error = ended_
                     ? argv[0] + " ended before it was ready"
                     : argv[0] + " was not ready within " + std::to_string(timeout.count()) + " s";
        return false;
    }
    return true;
}

void ShellSession::readOutput() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(socket_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        std::lock_guard<std::mutex> lock(mutex_);
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines_.push_back(std::move(line));
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending.empty()) {
        lines_.push_back(pending);
    }
    // Set under the same lock that stores the last partial line, so a waiter that sees it has all
    // the output.
    ended_ = true;
    changed_.notify_all();
}

bool ShellSession::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL makes a send to an ended process fail here instead of raising SIGPIPE,
        // which by default would end the caller.
        const ssize_t n = ::send(socket_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ShellSession::waitForLine(const std::string& prefix, size_t from,
                               std::chrono::steady_clock::time_point deadline, size_t* at) const {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        for (size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].compare(0, prefix.size(), prefix) == 0) {
                *at = i;
                return true;
            }
        }
        // Lines seen once are not scanned again. ended_ is checked after the scan, so a match in
        // the last output still counts.
        from = lines_.size();
        if (ended_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            return false;
        }
    }
}

ShellSession::Result ShellSession::run(const std::string& command,
                                       std::chrono::milliseconds timeout) {
    Result result;
    if (socket_ < 0) {
        return result;
    }
    // The number tells this marker from a late one of a command that timed out, and the closing
    // blank keeps 1 from matching 12.
    const std::string marker = kDone + std::to_string(++sequence_) + " ";
    size_t from = 0;
    {
        // Taken before the send, or a quick reply could land ahead of `from` and be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        from = lines_.size();
    }
    if (!send(command + "\necho \"" + marker + "$?\"\n")) {
        return result;
    }
    size_t at = 0;
    result.finished = waitForLine(marker, from, std::chrono::steady_clock::now() + timeout, &at);
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t end = result.finished ? at : lines_.size();
    result.lines.assign(lines_.begin() + static_cast<long>(from),
                        lines_.begin() + static_cast<long>(end));
    if (result.finished) {
        // For the line "@@done 7 1" the marker is "@@done 7 ", so atoi reads 1.
        result.status = atoi(lines_[at].c_str() + marker.size());
    }
    return result;
}

std::vector<std::string> ShellSession::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void ShellSession::stop(const std::string& farewell, std::chrono::seconds grace) {
    if (pid_ > 0) {
        // The socket closes when the process ends.
        send(farewell + "\n");
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ended = changed_.wait_for(lock, grace, [this] { return ended_; });
        }
        if (!ended) {
            kill(pid_, SIGKILL);
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // A second stop(), such as the destructor's, then skips the process.
        pid_ = -1;
    }
    if (socket_ >= 0) {
        // Wakes the reader if it is still blocked in read(), as when something the process started
        // holds the other end open.
        shutdown(socket_, SHUT_RDWR);
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    // Closed only after the join, so the reader cannot read from a reused descriptor number.
    if (socket_ >= 0) {
        close(socket_);
        socket_ = -1;
    }
}
