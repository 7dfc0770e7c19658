// The real daemon against the simulated co-processor on its built-in device
// path, with a private flag store.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <stowage.h>
#include "base/TembroConfig.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkProtocol.h"
#include "tests/e2e/support/DaemonFixture.h"
#include "tests/e2e/support/FileWriteWatch.h"
#include "tests/support/ChildProcess.h"
#include "tools/common/Hex.h"
#include "tools/tembrosim/TembroSim.h"

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

class DaemonLink : public tembro::test::DaemonFixture {};

TEST_F(DaemonLink, BannerComesFirstThenRateThenPortAndArgumentsAreIgnored) {
    startSim();
    startDaemon({"--rate", "57600", "extra"});
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();
    const auto lines = out().lines();
    ASSERT_GE(lines.size(), 3u);
    // Builder and branch may hold anything, a '/' included.
    EXPECT_THAT(lines[0], MatchesRegex("TembroCommunication Version 12\\.3\\.5 \\(12\\.3\\.5 / "
                                       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"
                                       " / .+ / .+\\)"));
    EXPECT_EQ(lines[1], "TC baud rate: 921600");
    EXPECT_THAT(lines[2], MatchesRegex(std::string("opening ") + kTembroDevicePath + " [0-9]+"));
    // Under qemu-user speeds above 460800 bit/s do not survive the
    // emulator's translation of terminal settings.
    if (std::string(TEMBRO_TEST_LAUNCHER).empty()) {
        EXPECT_EQ(lineRate(), 921600u);
    }
}

TEST_F(DaemonLink, RateOverrideFromTheFlagStoreConfiguresThePort) {
    ASSERT_EQ(storeFlag(tembro::flags::kLineRate, 115200, STOWAGE_DURABLE), 0);
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();
    EXPECT_EQ(out().lines()[1], "TC baud rate: 115200");
    EXPECT_EQ(lineRate(), 115200u);
}

TEST_F(DaemonLink, UnsupportedRateLeavesThePortClosedAndTheDaemonRunning) {
    ASSERT_EQ(storeFlag(tembro::flags::kLineRate, 9600, STOWAGE_DURABLE), 0);
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitForExact("TC baud rate: 9600", kWait));
    sim->sendFrame(0x0F01, {});
    EXPECT_FALSE(daemon.waitForExit(1500ms).has_value());
    EXPECT_EQ(out().count("opening"), 0u);
    EXPECT_EQ(out().count("no callback"), 0u);
}

TEST_F(DaemonLink, MissingDeviceEndsWithStatusOneAfterItsMessages) {
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        unlink(client.daemonSocketPath(kTembroSocketDir).c_str());
    }
    startDaemon();
    const auto status = daemon.waitForExit(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    const auto lines = out().lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], StartsWith("TembroCommunication Version 12.3.5 ("));
    EXPECT_EQ(lines[1], "TC baud rate: 921600");
    EXPECT_EQ(lines[2], std::string("opening ") + kTembroDevicePath + " -1");
    EXPECT_EQ(lines[3], "Error opening port");
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        EXPECT_NE(access(client.daemonSocketPath(kTembroSocketDir).c_str(), F_OK), 0)
            << client.name << "'s socket was bound";
    }
}

TEST_F(DaemonLink, BadHeadersAreReportedAndTheNextFrameIsReadAgain) {
    struct Case {
        const char* raw;
        const char* report;    // nullptr: accepted, nothing to report
        const char* nextLine;  // nullptr: no line to check after the report
    };
    const Case cases[] = {
        {"12340501", "TC-HEADER: 12 34 05 01 - dataLen: 1281 - type 4660", nullptr},
        {"89010002", "TC-HEADER: 89 01 00 02 - dataLen: 2 - type 35073", nullptr},
        {"4444000A010203040506", "error: could not get value 6 10", "01 02 03 04 05 06 "},
        {"89010003AABBCC", nullptr, nullptr},
    };
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const size_t from = out().size();
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(Hex::parse(c.raw, bytes));
        ASSERT_TRUE(sim->sendRaw(bytes));
        if (c.report != nullptr) {
            const auto at = out().waitForExact(c.report, kWait, from);
            ASSERT_TRUE(at.has_value());
            if (c.nextLine != nullptr) {
                ASSERT_TRUE(out().waitForExact(c.nextLine, kWait, *at + 1).has_value());
                EXPECT_EQ(out().lines()[*at + 1], c.nextLine);
            }
        }
        syncLink(from);
        if (c.report == nullptr) {
            EXPECT_EQ(out().count("TC-HEADER", from), 0u);
            EXPECT_EQ(out().count("error:", from), 0u);
        }
    }
}

TEST_F(DaemonLink, UnmatchedFramesAreReportedAndModeSelectionIsFlagged) {
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();
    EXPECT_EQ(retrieveFlag(tembro::flags::kModeSelection, STOWAGE_VOLATILE), 0);

    sim->sendFrame(0x7401, {0x01, 0x02});
    ASSERT_TRUE(out().waitForExact("no callback for type 7401", kWait));
    sim->sendFrame(0x0005, {});
    ASSERT_TRUE(out().waitForExact("no callback for type 0005", kWait));
    sim->sendFrame(tembro::message::kModeSelection, {});
    const auto at = out().waitForExact("tembro needs mode selection", kWait);
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(out().waitForExact("no callback for type FEED", kWait, *at + 1));
    EXPECT_EQ(out().lines()[*at + 1], "no callback for type FEED");
    EXPECT_EQ(retrieveFlag(tembro::flags::kModeSelection, STOWAGE_VOLATILE), 1);
}

TEST_F(DaemonLink, PauseAndResumeThroughTheFlagStoreCommandLine) {
    auto stowage = [this](const std::vector<std::string>& args) {
        ChildProcess tool;
        EXPECT_TRUE(tool.start("stowage", args, {{"STOWAGE_DIR", store.path()}}));
        return tool.waitForExit(kWait).value_or(-1);
    };

    // SYS_TC_PAUSED is written on a transition only, never at start: however
    // early the daemon's first pause checks come, the pause's write is the
    // first.
    tembro::test::FileWriteWatch flagWrites(store.path());
    ASSERT_TRUE(flagWrites.ok());
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();

    ASSERT_EQ(stowage({"set", tembro::flags::kPauseRequest, "1"}), 0);
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 1));
    EXPECT_EQ(flagWrites.writes(tembro::flags::kPaused), 1u);
    // Sent while the port is closed: held by the line, dropped when the port
    // is opened again.
    sim->sendFrame(0x7001, {0x55});

    ASSERT_EQ(stowage({"set", tembro::flags::kPauseRequest, "0"}), 0);
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 0));
    EXPECT_EQ(flagWrites.writes(tembro::flags::kPaused), 2u);
    const auto reopened = out().waitFor("opening ", kWait, 3);
    ASSERT_TRUE(reopened.has_value());
    syncLink(*reopened);
    EXPECT_EQ(out().count("no callback for type 7001"), 0u);
}

// Counts the times the file or directory at a path is closed after being
// opened for reading, from the watch's start on.
class ReadWatch {
  public:
    explicit ReadWatch(const std::string& path)
        : fd_(inotify_init1(IN_CLOEXEC)),
          watch_(fd_ >= 0 ? inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE) : -1) {}
    ~ReadWatch() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool ok() const { return watch_ >= 0; }

    // True once `count` closes have been seen, waiting up to `timeout`.
    bool waitForCloses(int count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (closes_ < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events of the watched object itself have no name.
                if ((event->mask & IN_CLOSE_NOWRITE) != 0 && event->len == 0) {
                    ++closes_;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return true;
    }

  private:
    int fd_;
    int watch_;
    int closes_ = 0;
};

TEST_F(DaemonLink, PauseChecksGoOnWhenThePauseRequestIsNotAFile) {
    const std::string request = store.file(tembro::flags::kPauseRequest);
    // Every pause check opens what is at the request's path and closes it
    // again: two closes show that a check returned and the next one came.
    ASSERT_EQ(mkfifo(request.c_str(), 0644), 0);
    {
        ReadWatch watch(request);
        ASSERT_TRUE(watch.ok());
        startSim();
        startDaemon();
        ASSERT_TRUE(out().waitFor("opening ", kWait));
        ASSERT_TRUE(watch.waitForCloses(2, kWait)) << "a pause check waits on the FIFO";
    }
    ASSERT_EQ(unlink(request.c_str()), 0);
    ASSERT_EQ(mkdir(request.c_str(), 0755), 0);
    {
        ReadWatch watch(request);
        ASSERT_TRUE(watch.ok());
        ASSERT_TRUE(watch.waitForCloses(2, kWait)) << "the pause checks stopped";
    }
    ASSERT_EQ(rmdir(request.c_str()), 0);
    // Neither was taken for a pause request: the link never stopped.
    EXPECT_NE(access(store.file(tembro::flags::kPaused).c_str(), F_OK), 0);
    EXPECT_EQ(out().count("opening "), 1u);

    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
    EXPECT_TRUE(waitForFlag(tembro::flags::kPaused, 1, kWait));
}

TEST_F(DaemonLink, APauseEndsAFrameThatTricklesIn) {
    startSim();
    startDaemon();
    ASSERT_TRUE(out().waitFor("opening ", kWait));
    syncLink();
    // One byte every 40 ms never leaves 100 ms of silence (with room for a
    // loaded machine): read to its end, this frame would hold the link for
    // 51 s, much longer than the pause may take here.
    sim->trickleFrame(0x7401, std::vector<uint8_t>(1280, 0x77), 40ms);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (sim->trickled() < 8) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the trickle did not start";
        std::this_thread::sleep_for(10ms);
    }

    ASSERT_EQ(storeFlag(tembro::flags::kPauseRequest, 1, STOWAGE_VOLATILE), 0);
    EXPECT_TRUE(waitForFlag(tembro::flags::kPaused, 1, 20s)) << "the pause waited for the frame";
    EXPECT_LT(sim->trickled(), 1284u);
    sim->stopTrickle();
    // The cut-off frame is dropped without a word: the port is closed anyway.
    EXPECT_EQ(out().count("could not get value"), 0u);

    const size_t before = out().size();
    ASSERT_NO_FATAL_FAILURE(resumeLink(before));
    ASSERT_TRUE(waitForFlag(tembro::flags::kPaused, 0, kWait));
}

}  // namespace
