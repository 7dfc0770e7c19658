#include "LinkMonitor.h"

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
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CaptureQueue.h"
#include "ClientBridgeFixture.h"
#include "ClientTable.h"
#include "ForkedChild.h"
#include "Frames.h"
#include "LinkCapture.h"
#include "LinkCounter.h"
#include "LocalClientSocket.h"

using tembro::test::frame;
using tembro::test::LocalClientSocket;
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
    size_t at = 0;
    while (at + capture::kRecordHeaderLength <= taken.size()) {
        const size_t length = capture::recordLength(taken.data() + at);
        const unsigned char* pseudo = taken.data() + at + capture::kRecordHeaderLength;
        EXPECT_EQ(capture::kPseudoHeaderVersion, pseudo[0]);
        out.push_back({pseudo[1], pseudo[2], pseudo[3],
                       std::vector<uint8_t>(pseudo + capture::kPseudoHeaderLength,
                                            taken.data() + at + length)});
        at += length;
    }
    EXPECT_EQ(taken.size(), at) << "a record cut in two";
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

// A peer of the monitor socket.
class MonitorPeer {
  public:
    ~MonitorPeer() {
        if (fd >= 0) {
            close(fd);
        }
    }
    // 0, or the errno of the connect.
    int connectTo(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    }
    void say(const std::string& line) {
        ASSERT_EQ(static_cast<ssize_t>(line.size()),
                  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
    }
    // What comes until the monitor closes, or at least `want` bytes came,
    // within `timeoutMs`.
    std::string read(size_t want = SIZE_MAX, int timeoutMs = 30000) {
        std::string got;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char chunk[4096];
        while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 50) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd = -1;
};

class LinkMonitorTest : public ClientBridgeFixture {
  protected:
    void SetUp() override {
        ClientBridgeFixture::SetUp();
        monitor.addClient(clients::kC1.name, c1);
        monitor.addClient(clients::kKvp.name, kvp);
        ASSERT_TRUE(monitor.start());
    }
    void TearDown() override {
        monitor.stop();
        ClientBridgeFixture::TearDown();
    }

    std::string ask(const std::string& command) {
        MonitorPeer peer;
        EXPECT_EQ(0, peer.connectTo(path));
        peer.say(command + "\n");
        return peer.read();
    }

    const std::string path = tembro::monitor::socketPath(scratch.path());
    TembroClient& c1 = addClient(clients::kC1);
    TembroClient& kvp = addClient(clients::kKvp);
    LinkMonitor monitor{path, communicator};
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
    for (const char* line :
         {"\nlink.frames_received 2\n", "\nlink.bytes_received 10\n", "\nlink.frames_sent 1\n",
          "\nlink.bytes_sent 5\n", "\nc1.requests_forwarded 1\n", "\nc1.replies_delivered 1\n",
          "\nc1.standing_delivered 0\n", "\nkvp.standing_delivered 1\n",
          "\nkvp.requests_forwarded 0\n"}) {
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
        subscribers.back()->say("capture\n");
        const std::string start = subscribers.back()->read(3 + capture::kGlobalHeaderLength);
        ASSERT_EQ(3 + capture::kGlobalHeaderLength, start.size());
        EXPECT_EQ(0u, start.find("ok\n"));
    }
    EXPECT_EQ("error: busy, too many captures\n", ask("capture"));
    // One goes: another may come.
    subscribers.pop_back();
    MonitorPeer next;
    ASSERT_EQ(0, next.connectTo(path));
    next.say("capture\n");
    EXPECT_EQ(0u, next.read(3).find("ok\n"));
}

TEST_F(LinkMonitorTest, OnlyTheDaemonsUserAndGroupReachTheMonitor) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The socket's directory is the scratch one, which another user may
    // search here, as the shared socket directory.
    ASSERT_EQ(0, chmod(scratch.path().c_str(), 0755));
    const auto asAnotherUser = [this](const char* expected) {
        return ForkedChild::run([&] {
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            MonitorPeer peer;
            const int refused = peer.connectTo(path);
            if (expected == nullptr) {
                _exit(refused == EACCES ? 0 : 4);
            }
            if (refused != 0) {
                _exit(5);
            }
            peer.say("stats\n");
            _exit(peer.read() == expected ? 0 : 6);
        });
    };
    const ForkedResult byMode = asAnotherUser(nullptr);
    EXPECT_TRUE(byMode.exited);
    EXPECT_EQ(0, byMode.status) << "the socket's mode must keep another user out";

    // Should the mode be widened, the credentials still keep them out.
    ASSERT_EQ(0, chmod(path.c_str(), 0666));
    const ForkedResult byCredentials = asAnotherUser("error: not allowed\n");
    EXPECT_TRUE(byCredentials.exited);
    EXPECT_EQ(0, byCredentials.status) << "another user's process must be refused";
}

TEST_F(LinkMonitorTest, ASubscriberThatDoesNotReadLosesRecordsAndIsToldHowMany) {
    LocalClientSocket kvpProcess(destPath(clients::kKvp));
    MonitorPeer stalled;
    ASSERT_EQ(0, stalled.connectTo(path));
    stalled.say("capture\n");
    ASSERT_EQ(3 + capture::kGlobalHeaderLength,
              stalled.read(3 + capture::kGlobalHeaderLength).size());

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

    // Now it reads. Every record either comes, or is counted in a note
    // before the next one that comes: markers are sent until one does.
    const std::vector<uint8_t> marker = frame(tembro::message::kKvpEvent, {0xEE});
    const size_t markerRecord =
        capture::kRecordHeaderLength + capture::kPseudoHeaderLength + marker.size();
    std::string stream;
    uint64_t records = 0;
    uint64_t lost = 0;
    uint64_t markers = 0;
    bool markerCame = false;
    while (!markerCame && markers < 30) {
        pty.write(marker);
        ++markers;
        ASSERT_TRUE(kvpProcess.receive(kWaitMs));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!markerCame && std::chrono::steady_clock::now() < until) {
            stream += stalled.read(1, 200);
            size_t at = 0;
            while (stream.size() - at >= capture::kRecordHeaderLength) {
                const auto* head = reinterpret_cast<const unsigned char*>(stream.data() + at);
                const size_t length = capture::recordLength(head);
                if (stream.size() - at < length) {
                    break;
                }
                const unsigned char* pseudo = head + capture::kRecordHeaderLength;
                if (pseudo[3] == static_cast<uint8_t>(capture::Outcome::LostRecords)) {
                    lost +=
                        uint64_t{pseudo[4]} << 24 | pseudo[5] << 16 | pseudo[6] << 8 | pseudo[7];
                } else {
                    ++records;
                    markerCame = length == markerRecord;
                }
                at += length;
            }
            stream.erase(0, at);
        }
    }
    ASSERT_TRUE(markerCame);
    EXPECT_GT(lost, 0u) << "the subscriber kept up after all: the test shows nothing";
    EXPECT_EQ(kFrames + markers, records + lost);
}

}  // namespace
