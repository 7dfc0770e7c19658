#include "base/NamedThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "protocol/LinkProtocol.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// What a thread sees of itself: its name and the stack it was given.
struct Self {
    std::string name;
    size_t stackBytes = 0;
};

Self lookAtSelf() {
    Self self;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    self.name = name;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &self.stackBytes);
        pthread_attr_destroy(&attributes);
    }
    return self;
}

TEST(NamedThread, RunsWithItsNameAndTheStackItWasGiven) {
    const size_t stack = tembro::limits::kThreadStackBytes;
    NamedThread thread;
    EXPECT_FALSE(thread.joinable());
    Self seen;
    thread.start("tc-receive", stack, [&seen] { seen = lookAtSelf(); });
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(seen.name, "tc-receive");
    // The C library may round up to its least (glibc's MIPS: 128 KiB) and to
    // whole pages, and keeps its guard and thread block within; ThreadSanitizer
    // raises a small stack to its own least, under 1 MiB. Never the default
    // 8 MiB.
    EXPECT_GE(seen.stackBytes, stack - 8 * 1024);
    EXPECT_LE(seen.stackBytes, kThreadSanitizer ? size_t{1024 * 1024}
                                                : std::max<size_t>(stack, 128 * 1024) + 16 * 1024);
}

TEST(NamedThread, StartsAgainOnceJoined) {
    NamedThread thread;
    for (const char* name : {"tc-first", "tc-second"}) {
        Self seen;
        thread.start(name, 64 * 1024, [&seen] { seen = lookAtSelf(); });
        thread.join();
        EXPECT_EQ(seen.name, name);
    }
}

TEST(NamedThread, IsJoinedWhenDestroyed) {
    std::atomic<bool> finished{false};
    {
        NamedThread thread;
        thread.start("tc-late", 64 * 1024, [&finished] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

}  // namespace
