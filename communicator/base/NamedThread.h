#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

// One of the daemon's threads, started with a name (what `ps -T` and
// /proc/PID/task/TID/comm show, at most 15 characters) and a stack of the
// size it needs rather than the C library's default (8 MiB under musl and
// glibc here): std::thread can set neither. Its owner joins it; it is
// joined at the latest when it is destroyed. It may be started again once
// joined.
class NamedThread {
  public:
    NamedThread() = default;
    ~NamedThread();

    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;

    // Runs `body` on a new thread. A thread that cannot be made (no memory,
    // the process's limit) ends the process with a fatal line: the daemon
    // does not run without any of its threads. Not while joinable().
    void start(const char* name, size_t stackBytes, std::function<void()> body);
    bool joinable() const { return running; }
    void join();

  private:
    static void* run(void* self);

    std::function<void()> body;
    const char* threadName = "";
    pthread_t handle{};
    bool running = false;
};
