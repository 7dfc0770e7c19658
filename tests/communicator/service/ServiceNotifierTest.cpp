// The notification datagrams, received on sockets the test binds: a path,
// and an abstract name.
#include "service/ServiceNotifier.h"

#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/NotifySocket.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tembro::test::NotifySocket;

TEST(ServiceNotifier, NamesThatAreNoUnixSocketAddressTurnItOff) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'x');
    const Case cases[] = {
        {"", false},
        {"run/notify", false},  // relative
        {"vsock:2:1234", false},
        {"@", false},  // an abstract name of no bytes
        {"/", true},
        {"/" + longest.substr(1), true},  // 107 characters and the zero
        {"/" + longest, false},
        {"@" + longest, true},  // the zero that starts it, then 107 bytes
        {"@" + longest + "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockaddr_un address{};
        socklen_t length = 0;
        EXPECT_EQ(ServiceNotifier::addressOf(c.name.c_str(), &address, &length), c.accepted);
        testing::internal::CaptureStdout();
        ServiceNotifier notifier(c.name.c_str());
        const std::string said = testing::internal::GetCapturedStdout();
        if (!c.accepted) {
            EXPECT_FALSE(notifier.enabled());
            EXPECT_FALSE(notifier.notify("READY=1"));
            // Only a value that is set but unusable is worth a line.
            EXPECT_EQ(said.empty(), c.name.empty()) << said;
        }
    }
}

TEST(ServiceNotifier, SendsNothingWithoutTheVariable) {
    ServiceNotifier notifier(nullptr);
    EXPECT_FALSE(notifier.enabled());
    EXPECT_FALSE(notifier.notify("READY=1"));
}

TEST(ServiceNotifier, EachMessageIsOneDatagramToAPathOrAnAbstractName) {
    tembro::test::TempDir dir("tsn");
    ASSERT_FALSE(dir.path().empty());
    const std::string names[] = {
        dir.file("notify"),
        // Abstract: the length is part of the name, so a sender that passed
        // the whole address record would reach another name, or none.
        "@tembro-notify-test-" + std::to_string(getpid()),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.ok());
        ServiceNotifier notifier(name.c_str());
        ASSERT_TRUE(notifier.enabled());
        EXPECT_TRUE(notifier.notify("READY=1\nSTATUS=link running"));
        EXPECT_TRUE(notifier.notify("WATCHDOG=1"));
        EXPECT_EQ(manager.next(30s), "READY=1\nSTATUS=link running");
        EXPECT_EQ(manager.next(30s), "WATCHDOG=1");
        EXPECT_FALSE(manager.pending());
    }
}

TEST(ServiceNotifier, AManagerThatWentAwayIsReportedOnceAndFoundAgain) {
    tembro::test::TempDir dir("tsn");
    ASSERT_FALSE(dir.path().empty());
    const std::string name = dir.file("notify");
    ServiceNotifier notifier(name.c_str());
    ASSERT_TRUE(notifier.enabled());

    testing::internal::CaptureStdout();
    EXPECT_FALSE(notifier.notify("WATCHDOG=1"));
    EXPECT_FALSE(notifier.notify("WATCHDOG=1"));
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.rfind("could not notify the service manager: ", 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;

    // The manager's socket comes back at its path (a re-executed manager).
    NotifySocket manager(name);
    ASSERT_TRUE(manager.ok());
    EXPECT_TRUE(notifier.notify("WATCHDOG=1"));
    EXPECT_EQ(manager.next(30s), "WATCHDOG=1");
}

}  // namespace
