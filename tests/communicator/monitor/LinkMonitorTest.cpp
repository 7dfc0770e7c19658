#include "monitor/LinkMonitor.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadProgress.h"
#include "counts/CaptureQueue.h"
#include "counts/CounterNames.h"
#include "counts/LinkCounter.h"
#include "monitor/PeerAccess.h"
#include "protocol/CaptureReader.h"
#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"
#include "service/ServiceWatchdog.h"
#include "tests/communicator/support/ClientBridgeFixture.h"
#include "tests/communicator/support/ForkedChild.h"
#include "tests/communicator/support/PeerGroups.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/support/MonitorPeer.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/TempDir.h"

namespace counters = tembro::counters;

using tembro::test::frame;
using tembro::test::LocalClientSocket;
using tembro::test::MonitorPeer;
namespace capture = tembro::capture;
namespace clients = tembro::clients;

namespace {

TEST(LinkCounterTest, CarriesIntoTheHighHalf) {
    LinkCounter counter;
    counter.add(0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFull, counter.read());
    counter.add(2);
    EXPECT_EQ(0x100000001ull, counter.read());
}

TEST(LinkCounterTest, AReaderNeverSeesTheHalvesOfTwoValues) {
    // Every second add carries; a read that mixed the halves of two values
    // would be off by 2^32 and so go backwards, or beyond the last value.
    LinkCounter counter;
    constexpr int kAdds = 200000;
    constexpr uint64_t kLast = uint64_t{kAdds} << 31;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kAdds; ++i) {
            counter.add(0x80000000u);
        }
        done = true;
    });
    uint64_t previous = 0;
    bool ordered = true;
    while (!done && ordered) {
        const uint64_t value = counter.read();
        ordered = value >= previous && value <= kLast;
        previous = value;
    }
    writer.join();
    EXPECT_TRUE(ordered) << "read " << counter.read() << " after " << previous;
    EXPECT_EQ(kLast, counter.read());
}

// The records of a take, as (direction, client, outcome, line bytes).
struct Record {
    uint8_t direction;
    uint8_t client;
    uint8_t outcome;
    std::vector<uint8_t> bytes;
    bool operator==(const Record& o) const {
        return direction == o.direction && client == o.client && outcome == o.outcome &&
               bytes == o.bytes;
    }
};

std::vector<Record> records(const std::vector<unsigned char>& taken) {
    std::vector<Record> out;
    CaptureReader reader(CaptureReader::Start::Record);
    EXPECT_TRUE(reader.read(taken.data(), taken.size(), [&out](const capture::Record& r) {
        out.push_back({static_cast<uint8_t>(r.direction), r.client, static_cast<uint8_t>(r.outcome),
                       std::vector<uint8_t>(r.bytes, r.bytes + r.length)});
    })) << reader.fault();
    EXPECT_FALSE(reader.midRecord()) << "a record cut in two";
    return out;
}

TEST(CaptureQueueTest, RecordsOnlyWhileSubscribedAndDropsWhatDoesNotFit) {
    CaptureQueue queue;
    const std::vector<uint8_t> small = frame(0x9401, {1, 2});
    std::vector<unsigned char> taken;
    queue.record(capture::Direction::FromCoprocessor, 2, capture::Outcome::Delivered, small.data(),
                 small.size());
    EXPECT_EQ(0u, queue.take(taken));
    EXPECT_TRUE(taken.empty()) << "recorded while nobody subscribed";

    queue.subscribe(true);
    queue.record(capture::Direction::ToCoprocessor, 1, capture::Outcome::Sent, small.data(),
                 small.size());
    queue.record(capture::Direction::FromCoprocessor, 0, capture::Outcome::HeaderRejected,
                 small.data(), 4);
    // A few records wake nobody: the monitor takes them on its own time.
    pollfd waiting{queue.descriptor(), POLLIN, 0};
    EXPECT_EQ(0, poll(&waiting, 1, 0));
    EXPECT_EQ(0u, queue.take(taken));
    EXPECT_EQ((std::vector<Record>{{1, 1, 7, small}, {0, 0, 2, {0x94, 0x01, 0x00, 0x02}}}),
              records(taken));

    // Whole frames until the room is gone: the rest are counted, and the
    // next take hands over exactly those that fit.
    const std::vector<uint8_t> largest = frame(0x9401, std::vector<uint8_t>(1280, 0xAB));
    const size_t fit = CaptureQueue::kCapacity / capture::kMaxRecordLength;
    for (size_t i = 0; i < fit + 3; ++i) {
        queue.record(capture::Direction::FromCoprocessor, 2, capture::Outcome::Delivered,
                     largest.data(), largest.size());
    }
    EXPECT_EQ(1, poll(&waiting, 1, 0)) << "a buffer past half full must wake the monitor";
    EXPECT_EQ(3u, queue.take(taken));
    EXPECT_EQ(fit, records(taken).size());
    EXPECT_EQ(0, poll(&waiting, 1, 0));
    EXPECT_EQ(0u, queue.take(taken));
    EXPECT_TRUE(taken.empty());

    queue.subscribe(false);
    queue.record(capture::Direction::ToCoprocessor, 1, capture::Outcome::Sent, small.data(),
                 small.size());
    EXPECT_EQ(0u, queue.take(taken));
    EXPECT_TRUE(taken.empty());
}

class LinkMonitorTest : public ClientBridgeFixture {
  protected:
    void SetUp() override {
        ClientBridgeFixture::SetUp();
        for (const auto& [entry, client] : {std::pair{clients::kC1, &c1}, {clients::kKvp, &kvp}}) {
            client->setCaptureNumber(tembro::capture::clientNumber(entry.name));
            monitor.addClient(entry.name, client->counters());
        }
        ASSERT_TRUE(monitor.start());
    }
    void TearDown() override {
        monitor.stop();
        ClientBridgeFixture::TearDown();
    }

    std::string ask(const std::string& command) {
        MonitorPeer peer;
        EXPECT_EQ(0, peer.connectTo(path));
        EXPECT_TRUE(peer.say(command + "\n"));
        return peer.read(SIZE_MAX, kWait);
    }

    static constexpr std::chrono::milliseconds kWait{kWaitMs};
    // The admitted group: any number will do, no group database is asked.
    static constexpr gid_t kGroup = 4243;

    const std::string path = tembro::monitor::socketPath(scratch.path());
    const PeerAccess access{geteuid(), kGroup};
    TembroClient& c1 = addClient(clients::kC1);
    TembroClient& kvp = addClient(clients::kKvp);
    LinkMonitor monitor{path, communicator.counters(), communicator.capture(),
                        communicator.startedAt(), access};
};

TEST_F(LinkMonitorTest, StatsAnswersWithEveryCounterAndCloses) {
    LocalClientSocket c1Process(destPath(clients::kC1));
    LocalClientSocket kvpProcess(destPath(clients::kKvp));
    std::string output;
    ASSERT_EQ(0, c1Process.sendTo(bindPath(clients::kC1), frame(0x0201, {7})));
    exchange(c1, 5, frame(0x8201, {7}), output);
    ASSERT_TRUE(c1Process.receive(kWaitMs));
    pty.write(frame(tembro::message::kKvpEvent, {1}));
    ASSERT_TRUE(kvpProcess.receive(kWaitMs));

    const std::string stats = ask("stats");
    ASSERT_EQ(0u, stats.find("ok\n")) << stats;
    const std::pair<std::string, int> counts[] = {
        {counters::link(&LinkCounters::framesReceived), 2},
        {counters::link(&LinkCounters::bytesReceived), 10},
        {counters::link(&LinkCounters::framesSent), 1},
        {counters::link(&LinkCounters::bytesSent), 5},
        {counters::client("c1", &ClientCounters::requestsForwarded), 1},
        {counters::client("c1", &ClientCounters::repliesDelivered), 1},
        {counters::client("c1", &ClientCounters::standingDelivered), 0},
        {counters::client("kvp", &ClientCounters::standingDelivered), 1},
        {counters::client("kvp", &ClientCounters::requestsForwarded), 0},
    };
    for (const auto& [name, value] : counts) {
        const std::string line = "\n" + name + " " + std::to_string(value) + "\n";
        EXPECT_NE(std::string::npos, stats.find(line)) << line << " in\n" << stats;
    }
    const auto lines = [](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(lines(monitor.countersText()) + 1, lines(stats))
        << "the status line, then the lines SIGUSR1 prints";
}

TEST_F(LinkMonitorTest, RefusesUnknownCommandsAndMoreCapturesThanAFew) {
    EXPECT_EQ("error: unknown command 'stat': stats or capture\n", ask("stat"));

    std::vector<std::unique_ptr<MonitorPeer>> subscribers;
    for (int i = 0; i < tembro::monitor::kMaxSubscribers; ++i) {
        subscribers.push_back(std::make_unique<MonitorPeer>());
        ASSERT_EQ(0, subscribers.back()->connectTo(path));
        ASSERT_TRUE(subscribers.back()->say("capture\n"));
        const std::string start = subscribers.back()->read(3 + capture::kGlobalHeaderLength, kWait);
        ASSERT_EQ(3 + capture::kGlobalHeaderLength, start.size());
        EXPECT_EQ(0u, start.find("ok\n"));
    }
    EXPECT_EQ("error: busy, too many captures\n", ask("capture"));
    // One goes: another may come.
    subscribers.pop_back();
    MonitorPeer next;
    ASSERT_EQ(0, next.connectTo(path));
    ASSERT_TRUE(next.say("capture\n"));
    EXPECT_EQ(0u, next.read(3, kWait).find("ok\n"));
}

TEST_F(LinkMonitorTest, APeerThatTakesItsTimeIsAnsweredWhileACaptureRuns) {
    MonitorPeer subscriber;
    ASSERT_EQ(0, subscriber.connectTo(path));
    ASSERT_TRUE(subscriber.say("capture\n"));
    ASSERT_EQ(3 + capture::kGlobalHeaderLength,
              subscriber.read(3 + capture::kGlobalHeaderLength, kWait).size());
    // The monitor takes the records every few milliseconds now; a peer
    // that has not said its command yet is waited for all the same.
    MonitorPeer slow;
    ASSERT_EQ(0, slow.connectTo(path));
    std::this_thread::sleep_for(10 * std::chrono::milliseconds(CaptureQueue::kTakeInterval_ms));
    ASSERT_TRUE(slow.say("stats\n"));
    EXPECT_EQ(0u, slow.read(SIZE_MAX, kWait).find("ok\n"));
}

TEST_F(LinkMonitorTest, OnlyTheDaemonsUserAndGroupReachTheMonitor) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    EXPECT_EQ(kGroup, st.st_gid);
    // The socket's directory is the scratch one, which another user may
    // search here, as the shared socket directory.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0755));
    // What a process of another user with these groups gets: -errno when it
    // cannot connect, else the first line of the answer to "stats".
    const auto reach = [this](gid_t primary, std::vector<gid_t> supplementary) {
        const ForkedResult result = ForkedChild::run([&] {
            if (setgroups(supplementary.size(), supplementary.data()) != 0 ||
                setgid(primary) != 0 || setuid(4244) != 0) {
                _exit(3);
            }
            MonitorPeer peer;
            if (const int refused = peer.connectTo(path)) {
                std::printf("-%d\n", refused);
                return;
            }
            // A refused peer may find the connection closed before it asks.
            peer.say("stats\n");
            const std::string answer = peer.read(SIZE_MAX, kWait);
            std::printf("%s\n", answer.substr(0, answer.find('\n')).c_str());
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(0, result.status);
        return result.output.substr(0, result.output.find('\n'));
    };
    const std::string keptOut = "-" + std::to_string(EACCES);
    EXPECT_EQ(keptOut, reach(65534, {})) << "the socket's mode must keep a non-member out";
    // Where the kernel cannot tell a peer's supplementary groups, its
    // primary group alone counts.
    const std::string bySupplementary = peerGroupsTold() ? "ok" : "error: not allowed";
    if (!underUserEmulator()) {
        EXPECT_EQ(bySupplementary, reach(65534, {65533, kGroup}))
            << "a member by a supplementary group";
    }
    EXPECT_EQ("ok", reach(kGroup, {})) << "a member by its primary group";

    // Should the mode be widened, the credentials still keep others out.
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    EXPECT_EQ("error: not allowed", reach(65534, {65533}));
    if (!underUserEmulator()) {
        EXPECT_EQ(bySupplementary, reach(65534, {kGroup}));
    }
}

TEST_F(LinkMonitorTest, MakesItsDirectoryAndTakesNoSocketThatIsInUse) {
    tembro::test::StdoutCapture out;
    // Another monitor on the path this one serves.
    LinkMonitor second(path, communicator.counters(), communicator.capture(),
                       communicator.startedAt(), access);
    EXPECT_FALSE(second.start());
    EXPECT_TRUE(out.lines().waitForExact("monitor: cannot serve " + path + ": a socket of uid " +
                                             std::to_string(geteuid()) +
                                             " is in use there; the link runs without a monitor",
                                         kWait));
    // Once it is a socket left behind, it is replaced.
    monitor.stop();
    ASSERT_TRUE(second.start());
    MonitorPeer peer;
    ASSERT_EQ(0, peer.connectTo(path));
    ASSERT_TRUE(peer.say("stats\n"));
    EXPECT_EQ(0u, peer.read(SIZE_MAX, kWait).find("ok\n"));
    second.stop();

    // A directory of its own, made when it is missing, for the daemon's
    // user and group.
    const std::string dir = scratch.file("run");
    LinkMonitor third(tembro::monitor::socketPath(dir), communicator.counters(),
                      communicator.capture(), communicator.startedAt(), access);
    ASSERT_TRUE(third.start());
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
}

TEST_F(LinkMonitorTest, ASubscriberThatDoesNotReadLosesRecordsAndIsToldHowMany) {
    LocalClientSocket kvpProcess(destPath(clients::kKvp));
    MonitorPeer stalled;
    ASSERT_EQ(0, stalled.connectTo(path));
    ASSERT_TRUE(stalled.say("capture\n"));
    ASSERT_EQ(3 + capture::kGlobalHeaderLength,
              stalled.read(3 + capture::kGlobalHeaderLength, kWait).size());

    // Far more records than the socket and the subscriber's queue hold.
    // kvp's process reads them as they come; what its own queue could not
    // take is counted apart.
    constexpr uint64_t kFrames = 3000;
    const std::vector<uint8_t> event =
        frame(tembro::message::kKvpEvent, std::vector<uint8_t>(200, 1));
    std::thread coprocessor([&] {
        for (uint64_t i = 0; i < kFrames; ++i) {
            pty.write(event);
        }
    });
    const ClientCounters& counted = kvp.counters();
    uint64_t delivered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (kvpProcess.receive(200)) {
            ++delivered;
        } else if (counted.standingDelivered.read() + counted.droppedQueueFull.read() >= kFrames) {
            break;
        }
    }
    coprocessor.join();
    EXPECT_EQ(kFrames, counted.standingDelivered.read() + counted.droppedQueueFull.read());
    EXPECT_EQ(counted.standingDelivered.read(), delivered);

    // Now it reads, and the line is quiet: every record either comes or is
    // counted in a note, the last of them once its queue has drained.
    // The status line and the file header were read above.
    CaptureReader reader(CaptureReader::Start::Record);
    uint64_t records = 0;
    uint64_t lost = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (records + lost < kFrames && std::chrono::steady_clock::now() < until) {
        const std::string bytes = stalled.read(1, std::chrono::milliseconds(200));
        ASSERT_TRUE(reader.read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                [&](const capture::Record& r) {
                                    if (r.isLostNote()) {
                                        lost += r.lost();
                                    } else {
                                        ++records;
                                    }
                                }))
            << reader.fault();
    }
    EXPECT_GT(lost, 0u) << "the subscriber kept up after all: the test shows nothing";
    EXPECT_EQ(kFrames, records + lost);
    // And the counters say the same, by reason.
    const std::string counters = monitor.countersText();
    const auto counter = [&counters](const std::string& name) {
        const size_t at = counters.find("\n" + name + " ");
        return at == std::string::npos ? -1 : std::stoll(counters.substr(at + name.size() + 2));
    };
    EXPECT_EQ(static_cast<long long>(lost),
              counter(counters::capture(&CaptureCounters::lostBufferFull)) +
                  counter(counters::capture(&CaptureCounters::lostQueueFull)))
        << counters;
}

// A monitor whose loop wakes for ever with nothing it can do (here: a peer
// waits to be accepted, and there is no descriptor to accept it on) must
// not look alive to the service watchdog, as an idle one does.
TEST(LinkMonitorProgressTest, AMonitorThatSpinsStopsTheWatchdogsPets) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address and undefined-behaviour sanitizers' runtimes need descriptors of "
                    "their own, which this test takes away";
#endif
    tembro::test::TempDir scratch{"tmp"};
    const std::string path = tembro::monitor::socketPath(scratch.path());
    const ForkedResult result = ForkedChild::run([&] {
        TembroCommunicator link("/dev/null");
        LinkMonitor monitor(path, link.counters(), link.capture(), link.startedAt(),
                            PeerAccess(geteuid(), PeerAccess::kNoGroup));
        if (!monitor.start()) {
            _exit(3);
        }
        // Interval 2 s: a pet is due every second of the times given here.
        ServiceWatchdog watchdog("2000000", nullptr, getpid());
        watchdog.watch(monitor.progress());
        uint64_t now_us = 1000000;
        const auto petAfterASecond = [&] { return watchdog.petDue(now_us += 1000000); };
        // Asleep with nothing to do: alive. Its thread has just started and
        // may not have come to its wait yet (a slow start under a sanitizer):
        // the marks show idle before it starts (the first mark) and again
        // once it waits.
        const uint32_t notStarted = ThreadProgress().mark();
        for (int looks = 0; monitor.progress().mark() == notStarted ||
                            !ThreadProgress::idle(monitor.progress().mark());
             ++looks) {
            if (looks == 30000) {
                _exit(7);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!petAfterASecond() || !petAfterASecond()) {
            _exit(4);
        }
        const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ForkedChild::leaveNoDescriptorFree();
        if (connect(peer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            _exit(5);
        }
        // Spinning: the marks stop once it has turned empty a while (or,
        // should they never stop, the pets below go on and say so).
        uint32_t mark = monitor.progress().mark();
        for (int still = 0, looks = 0; still < 50 && looks < 3000; ++looks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const uint32_t now = monitor.progress().mark();
            still = now == mark ? still + 1 : 0;
            mark = now;
        }
        if (ThreadProgress::idle(mark)) {
            _exit(6);
        }
        petAfterASecond();
        std::printf(petAfterASecond() ? "petted\n" : "stuck\n");
        std::fflush(stdout);
        // Its thread never ends: leave without the destructors.
        _exit(0);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(0, result.status) << "3: no monitor, 4: an idle monitor was not petted, 5: no "
                                   "connection, 6: the spinning monitor showed as idle, 7: the "
                                   "monitor never came to its wait";
    EXPECT_NE(std::string::npos, result.output.find("\nstuck\n")) << result.output;
}

}  // namespace
