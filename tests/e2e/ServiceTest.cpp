// The real daemon as a service manager sees it: readiness, the link's status
// and the watchdog's pets on a notification socket the test binds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <stowage.h>
#include "base/TembroConfig.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/DaemonFixture.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using tembro::test::NotifySocket;

namespace {

class Service : public tembro::test::DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(manager.ok());
        // Sockets left by an earlier daemon would pass for this one's.
        for (const tembro::LocalClient& client : tembro::clients::kAll) {
            tembro::test::removeTree(client.daemonSocketPath(kTembroSocketDir));
        }
    }

    // The daemon as the service manager starts it, told where to notify.
    void startService(ChildProcess& process, const ChildProcess::Environment& extra = {}) {
        ChildProcess::Environment env{{"STOWAGE_DIR", store.path()},
                                      {"NOTIFY_SOCKET", manager.name()}};
        env.insert(env.end(), extra.begin(), extra.end());
        ASSERT_TRUE(process.start("tembrocommd", {}, env));
    }

    // The next message that is not a watchdog pet.
    std::optional<std::string> nextState() {
        for (;;) {
            std::optional<std::string> message = manager.next(kWait);
            if (!message || *message != "WATCHDOG=1") {
                return message;
            }
        }
    }

    tembro::test::TempDir managerDir{"tsm"};
    NotifySocket manager{managerDir.file("notify")};
};

TEST_F(Service, ReadyOnceEverySocketIsBoundThenTheLinksStateAsItChanges) {
    startSim();
    startService(daemon);
    ASSERT_EQ(manager.next(kWait), "READY=1\nSTATUS=link running");
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        struct stat st {};
        const std::string path = client.daemonSocketPath(kTembroSocketDir);
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    }

    // The state is told after the flag store has it.
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
    ASSERT_EQ(manager.next(kWait), "STATUS=link paused");
    EXPECT_EQ(retrieveFlag(tembro::flags::kPaused, STOWAGE_VOLATILE), 1);
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
    ASSERT_EQ(manager.next(kWait), "STATUS=link running");
    EXPECT_EQ(retrieveFlag(tembro::flags::kPaused, STOWAGE_VOLATILE), 0);
    syncLink();
    EXPECT_FALSE(manager.pending());
}

// Whatever ends the start-up ends it before the daemon says it is ready:
// the datagram, had it been sent, would be waiting when the daemon is gone.
TEST_F(Service, NotReadyWhenTheLinkOrASocketCannotBeHad) {
    enum class Fault { NoDevice, SocketPathTaken };
    for (Fault fault : {Fault::NoDevice, Fault::SocketPathTaken}) {
        SCOPED_TRACE(fault == Fault::NoDevice ? "no device" : "the last socket's path taken");
        const std::string taken =
            std::end(tembro::clients::kAll)[-1].daemonSocketPath(kTembroSocketDir);
        if (fault == Fault::SocketPathTaken) {
            // A directory with something in it cannot be removed and bound.
            ASSERT_TRUE(tembro::test::makeDirs(taken + "/x"));
            startSim();
        }
        ChildProcess service;
        startService(service);
        const std::optional<int> status = service.waitForExit(kWait);
        // Named, not listed: a 32-bit program under an emulator may fail to
        // list a directory of the host's file system.
        rmdir((taken + "/x").c_str());
        rmdir(taken.c_str());
        sim.reset();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 1);
        const auto lines = service.output().lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fault == Fault::NoDevice ? "Error opening port"
                                                         : "FATAL: unix domain socket bind failed");
        EXPECT_FALSE(manager.pending()) << *manager.next(0ms);
    }
}

TEST_F(Service, WatchdogPetsGoOnWhileTheLinkRunsOrIsPaused) {
    startSim();
    // Pets every 200 ms.
    startService(daemon, {{"WATCHDOG_USEC", "400000"}});
    ASSERT_EQ(manager.next(kWait), "READY=1\nSTATUS=link running");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(manager.next(kWait), "WATCHDOG=1");
    }
    // A paused link has no receive thread: that is no reason to stop.
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
    ASSERT_EQ(nextState(), "STATUS=link paused");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(manager.next(kWait), "WATCHDOG=1");
    }
    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 0, STOWAGE_VOLATILE), 0);
    ASSERT_EQ(nextState(), "STATUS=link running");
    ASSERT_EQ(manager.next(kWait), "WATCHDOG=1");
}

// A line that has gone is the co-processor's trouble, not the daemon's: the
// status says since when it is gone, and the watchdog goes on being petted
// while the daemon looks for it.
TEST_F(Service, AGoneLineIsAStatusAndTheWatchdogGoesOn) {
    startSim();
    startService(daemon, {{"WATCHDOG_USEC", "400000"}});
    ASSERT_EQ(manager.next(kWait), "READY=1\nSTATUS=link running");
    syncLink();
    std::thread unplug([this] { sim->unplug(3s, nullptr); });
    const std::optional<std::string> gone = nextState();
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->rfind("STATUS=line gone since ", 0), 0u) << *gone;
    EXPECT_NE(gone->find(" UTC; looking for it"), std::string::npos) << *gone;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(manager.next(kWait), "WATCHDOG=1");
    }
    unplug.join();
    EXPECT_EQ(nextState(), "STATUS=link running");
    EXPECT_EQ(manager.next(kWait), "WATCHDOG=1");
}

}  // namespace
