// When the daemon pets the service manager's watchdog: the settings it takes
// from the manager, the decision on threads the test drives itself, and the
// decision on the dispatcher's receive thread and the client manager's
// polling thread, each wedged for real in the middle of its work.
#include "service/ServiceWatchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/ThreadProgress.h"
#include "bridge/TembroClientManager.h"
#include "protocol/ClientTable.h"
#include "tests/communicator/support/ClientBridgeFixture.h"
#include "tests/support/Frames.h"

namespace {

constexpr uint64_t kInterval_us = 10'000'000;
constexpr uint64_t kHalf_us = kInterval_us / 2;
constexpr pid_t kSelf = 4242;

TEST(ServiceWatchdog, TakesTheIntervalOnlyWhenItIsMeantForThisProcess) {
    struct Case {
        const char* usec;
        const char* pid;
        uint64_t period_us;  // 0: off
    };
    const Case cases[] = {
        {nullptr, nullptr, 0},
        {"10000000", nullptr, 5'000'000},
        {"10000000", "4242", 5'000'000},
        {"10000000", "4243", 0},  // another process's (an inherited variable)
        {"10000000", "", 0},
        {"10000000", "4242x", 0},
        {"0", nullptr, 0},
        {"", nullptr, 0},
        {"-10000000", nullptr, 0},
        {"+10000000", nullptr, 0},
        {" 10000000", nullptr, 0},
        {"10000000us", nullptr, 0},
        {"18446744073709551615", nullptr, 0},  // the manager's "infinity"
        {"18446744073709551616", nullptr, 0},
        {"3", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
        ServiceWatchdog watchdog(c.usec, c.pid, kSelf);
        EXPECT_EQ(watchdog.enabled(), c.period_us != 0);
        EXPECT_EQ(watchdog.petPeriod_us(), c.period_us);
        if (!watchdog.enabled()) {
            EXPECT_FALSE(watchdog.petDue(0));
            EXPECT_FALSE(watchdog.petDue(kInterval_us * 3));
        }
    }
}

TEST(ServiceWatchdog, PetsEveryHalfIntervalWhileTheThreadsTurnOrAreIdle) {
    ServiceWatchdog watchdog("10000000", nullptr, kSelf);
    ThreadProgress busy;
    ThreadProgress quiet;
    busy.idleEnds();  // started, and turning from now on
    watchdog.watch(busy);
    watchdog.watch(quiet);  // not started: idle

    busy.turn();
    uint64_t now = 1'000'000;
    EXPECT_TRUE(watchdog.petDue(now)) << "the first pet goes at once";
    for (int i = 0; i < 4; ++i) {
        busy.turn();
        EXPECT_FALSE(watchdog.petDue(now + kHalf_us - 1));
        EXPECT_TRUE(watchdog.petDue(now + kHalf_us));
        now += kHalf_us;
    }

    // Idle for as long as the line stays quiet, then busy and turning again.
    busy.idleBegins();
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    busy.idleEnds();
    busy.turn();
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
}

TEST(ServiceWatchdog, AThreadThatNeitherTurnsNorIsIdleStopsThePets) {
    ServiceWatchdog watchdog("10000000", nullptr, kSelf);
    ThreadProgress healthy;
    ThreadProgress wedged;
    healthy.idleEnds();
    wedged.idleEnds();
    watchdog.watch(healthy);
    watchdog.watch(wedged);

    // Woken from an idle wait, it took one turn and then stuck.
    healthy.turn();
    wedged.turn();
    uint64_t now = 0;
    EXPECT_TRUE(watchdog.petDue(now));
    for (int i = 0; i < 4; ++i) {
        healthy.turn();
        EXPECT_FALSE(watchdog.petDue(now += kHalf_us));
        EXPECT_FALSE(watchdog.petDue(now += 100'000));
    }
    // Free again: the next look pets, without waiting another half interval.
    wedged.turn();
    EXPECT_TRUE(watchdog.petDue(now += 100'000));
}

// Opened once by one thread, waited for by another.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        cv.notify_all();
    }
    bool waitOpen(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [this] { return opened; });
    }

  private:
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
};

constexpr std::chrono::milliseconds kForever{24 * 3600 * 1000};

// The deciding side of the main loop, beside the real threads.
class ServiceWatchdogOnThreads : public ClientBridgeFixture {
  protected:
    // Waits until the thread is asleep in its idle wait.
    static bool waitIdle(const ThreadProgress& thread) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!ThreadProgress::idle(thread.mark())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    ServiceWatchdog watchdog{"10000000", nullptr, kSelf};
    uint64_t now = 0;
    // Members, so that they outlive the threads that wait at them.
    Gate entered;
    Gate release;
};

TEST_F(ServiceWatchdogOnThreads, AReceiveThreadStuckInADispatchStopsThePets) {
    constexpr uint16_t kType = 0x0F33;
    communicator.registerReceiveCallback(kType, [this](unsigned char*, uint32_t) {
        entered.open();
        release.waitOpen(kForever);
    });
    watchdog.watch(communicator.receiveProgress());

    // Quiet line: the thread sleeps in its wait, for as long as it likes.
    ASSERT_TRUE(waitIdle(communicator.receiveProgress()));
    EXPECT_TRUE(watchdog.petDue(now));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));

    pty.write(tembro::test::frame(kType, {0x01}));
    ASSERT_TRUE(entered.waitOpen(std::chrono::milliseconds(kWaitMs)));
    // It woke and took a turn since the last pet, and then stuck.
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    EXPECT_FALSE(watchdog.petDue(now += kHalf_us));
    EXPECT_FALSE(watchdog.petDue(now += kHalf_us));

    release.open();
    ASSERT_TRUE(waitIdle(communicator.receiveProgress()));
    EXPECT_TRUE(watchdog.petDue(now += 100'000));
}

TEST_F(ServiceWatchdogOnThreads, APausedLinkKeepsThePetsGoing) {
    watchdog.watch(communicator.receiveProgress());
    ASSERT_TRUE(waitIdle(communicator.receiveProgress()));
    EXPECT_TRUE(watchdog.petDue(now));
    communicator.stopTembroCommunicator();
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    communicator.startTembroCommunicator();
    ASSERT_TRUE(waitIdle(communicator.receiveProgress()));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
}

// A client whose poll says it is there, then waits at a gate.
class GatedClient : public TembroClient {
  public:
    GatedClient(std::string dest, std::string bind, TembroCommunicator& communicator, Gate& arrived,
                Gate& gate)
        : TembroClient(std::move(dest), std::move(bind), communicator),
          arrived(arrived),
          gate(gate) {}

    int receive(unsigned char* buf, unsigned int size) override {
        arrived.open();
        gate.waitOpen(kForever);
        return TembroClient::receive(buf, size);
    }

  private:
    Gate& arrived;
    Gate& gate;
};

TEST_F(ServiceWatchdogOnThreads, APollingThreadStuckWithAClientStopsThePets) {
    const tembro::LocalClient& c1 = tembro::clients::kC1;
    GatedClient client(destPath(c1), bindPath(c1), communicator, entered, release);
    TembroClientManager manager;
    manager.registerClient(&client);
    manager.start();
    watchdog.watch(manager.pollingProgress());

    ASSERT_TRUE(waitIdle(manager.pollingProgress()));
    EXPECT_TRUE(watchdog.petDue(now));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));

    // One byte: a request that expects no reply.
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    bindPath(c1).copy(to.sun_path, sizeof to.sun_path - 1);
    const unsigned char request = 0x01;
    ASSERT_EQ(sendto(sender, &request, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    close(sender);
    ASSERT_TRUE(entered.waitOpen(std::chrono::milliseconds(kWaitMs)));
    EXPECT_TRUE(watchdog.petDue(now += kHalf_us));
    EXPECT_FALSE(watchdog.petDue(now += kHalf_us));
    EXPECT_FALSE(watchdog.petDue(now += kHalf_us));

    release.open();
    ASSERT_TRUE(waitIdle(manager.pollingProgress()));
    EXPECT_TRUE(watchdog.petDue(now += 100'000));
    manager.stop();
}

}  // namespace
