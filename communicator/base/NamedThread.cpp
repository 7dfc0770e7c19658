#include "base/NamedThread.h"

#include <limits.h>

#include <algorithm>
#include <cstring>

#include "base/FatalError.h"

NamedThread::~NamedThread() {
    if (running) {
        join();
    }
}

void NamedThread::start(const char* name, size_t stackBytes, std::function<void()> work) {
    body = std::move(work);
    threadName = name;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // No less than the C library's least (128 KiB on glibc's MIPS).
    int result = pthread_attr_setstacksize(
        &attributes, std::max(stackBytes, static_cast<size_t>(PTHREAD_STACK_MIN)));
    if (result == 0) {
        result = pthread_create(&handle, &attributes, &NamedThread::run, this);
    }
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        fatalError("FATAL: could not start thread %s: %s", name, strerror(result));
    }
    running = true;
}

void NamedThread::join() {
    pthread_join(handle, nullptr);
    running = false;
}

void* NamedThread::run(void* self) {
    NamedThread& thread = *static_cast<NamedThread*>(self);
    // Named from inside: musl and glibc both take the calling thread's name.
    pthread_setname_np(pthread_self(), thread.threadName);
    thread.body();
    return nullptr;
}
