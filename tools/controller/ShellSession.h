#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A shell in another process, driven line by line through one socket that is
// its standard input, output and error: the emulated controller's console,
// or a shell on the host running the same commands. run() sends one command
// and then "echo @@done SEQ $?", and reads the command's lines up to that
// marker. The shell must not echo its input or print prompts.
class ShellSession {
  public:
    // What run() saw: whether the marker came in time, the command's exit
    // status and the lines it printed (standard output and error).
    struct Result {
        bool finished = false;
        int status = -1;
        std::vector<std::string> lines;

        // The lines as one text, for a failure's message.
        std::string text() const;
    };

    ShellSession() = default;
    ~ShellSession();

    ShellSession(const ShellSession&) = delete;
    ShellSession& operator=(const ShellSession&) = delete;

    // Starts `argv` (looked up on PATH) and, when `greeting` is not empty,
    // sends it; then waits until a line starting with `ready` comes. The process
    // ends with the one that started it. False with `error` set.
    bool start(const std::vector<std::string>& argv, const std::string& greeting,
               const std::string& ready, std::chrono::seconds timeout, std::string* error);
    // Runs one command line.
    Result run(const std::string& command, std::chrono::milliseconds timeout);
    // Every line printed so far.
    std::vector<std::string> lines() const;
    // Sends `farewell` (e.g. "exit"), waits up to `grace` for the process to
    // end, kills it when it does not, and reaps it.
    void stop(const std::string& farewell, std::chrono::seconds grace);

  private:
    void readOutput();
    bool send(const std::string& text);
    // The first line at or after `from` that starts with `prefix`.
    bool waitForLine(const std::string& prefix, size_t from,
                     std::chrono::steady_clock::time_point deadline, size_t* at) const;

    pid_t pid_ = -1;
    int socket_ = -1;
    std::thread reader_;
    unsigned sequence_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};
