/*
 * Checks the plain endpoint, which carries whole frames between a client process's local socket
 * and the co-processor's line, played here by a pty. A test queues a datagram at the bind path,
 * lets exchange() run the endpoint and play the reply, then reads the reply at the client's own
 * path; frames of standing types need no request and are just written to the pty. Further tests
 * cover socket files, permissions and other users' sockets, and some of these need root. Start-up
 * failures end the process, so they run in forked children and are judged by exit status and
 * output.
 */
#include "bridge/TembroClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "tests/communicator/support/ClientBridgeFixture.h"
#include "tests/communicator/support/ForkedChild.h"
#include "tests/support/Frames.h"
#include "tests/support/LocalClientSocket.h"
#include "tests/support/TempDir.h"

using tembro::test::counting;
using tembro::test::frame;
using tembro::test::LocalClientSocket;
using ::testing::HasSubstr;
using ::testing::Not;
namespace clients = tembro::clients;

namespace {

// Must be in the output when a request goes unanswered and must be missing when a reply came or
// none was due.
constexpr const char* kTimeoutLine = "timeout waiting for response";

// A directory in `scratch` that everyone may create in, as the shared socket
// directory is; empty on failure.
std::string makeSharedDir(const tembro::test::TempDir& scratch) {
    const std::string shared = scratch.file("shared");
    // The scratch directory is opened so that other users can pass through it. mkdir's mode is
    // reduced by the umask, hence the second chmod, which sets 01777 in full. The sticky bit lets
    // everyone create files there but not remove those of others.
    if (chmod(scratch.path().c_str(), 0755) != 0 || mkdir(shared.c_str(), 01777) != 0 ||
        chmod(shared.c_str(), 01777) != 0) {
        return "";
    }
    return shared;
}

// A process of another user that binds a socket at a client's path and
// reports whether a datagram reached it within a second. Root only.
class Squatter {
  public:
    // Returns once the socket is bound.
    bool start(const std::string& path) {
        // The pipe carries one byte from the child once its socket is bound, so the caller never
        // writes a frame before there is a socket to hit.
        int ready[2];
        if (pipe(ready) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The group goes first: once the user is no longer root, setgid would be refused.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(3);
            }
            LocalClientSocket socket(path);
            (void)!write(ready[1], "r", 1);
            // Status 1 means a datagram came, 0 that the second passed without one. _exit leaves
            // out the exit handlers and buffered output inherited from the test process.
            _exit(socket.receive(1000) ? 1 : 0);
        }
        // The parent's write end has to be closed before the read. If the child dies early, the
        // last write end is then gone and read returns 0 instead of blocking for good.
        close(ready[1]);
        char byte;
        const bool bound = pid > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return bound;
    }
    // Waits for the process: true when nothing reached its socket.
    bool gotNothing() {
        int status = 0;
        // A child that was killed or left with status 3 counts as a failure too, so true means it
        // listened for its whole second. Call this only after start() returned true; it can block
        // for about that second, which runs from the binding, not from this call.
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    pid_t pid = -1;
};

}  // namespace

using TembroClientTest = ClientBridgeFixture;

TEST_F(TembroClientTest, RequestsReachTheCoprocessorUnchangedAndRepliesTheClient) {
    struct Case {
        std::vector<uint8_t> datagram;
        size_t written;  // bytes the co-processor must see
    };
    using tembro::frame::kMaxLength;
    // The largest frame has 4 header bytes and 1280 of payload, 1284 in all. The oversized one
    // adds 16 bytes of 0xEE, which must not show up in what is written.
    std::vector<uint8_t> largest = frame(0x0203, counting(tembro::frame::kMaxPayloadLength));
    std::vector<uint8_t> oversized = largest;
    oversized.insert(oversized.end(), 16, 0xEE);
    const Case cases[] = {
        {frame(0x0001, {}), 4},
        {frame(0x1234, {0xAA, 0xBB}), 6},
        // The header's length field is not checked against the datagram.
        {{0x00, 0x07, 0x00, 0x09, 0x01}, 5},
        {largest, kMaxLength},
        // Longer than a frame: only the first kMaxLength bytes go out.
        {oversized, kMaxLength},
    };

    TembroClient& client = addClient(clients::kC1);
    LocalClientSocket process(destPath(clients::kC1));
    for (const Case& c : cases) {
        const uint16_t type = tembro::frame::readType(c.datagram.data());
        // The reply type is the request's with the reply bit flipped, as 0x8007 for 0x0007. The
        // reply has to match, or the endpoint would wait until its timeout.
        const std::vector<uint8_t> reply = frame(type ^ tembro::frame::kReplyBit, {0x5A, 0x00});
        ASSERT_EQ(0, process.sendTo(bindPath(clients::kC1), c.datagram));

        std::string output;
        const std::vector<uint8_t> written = exchange(client, c.written, reply, output);

        const std::vector<uint8_t> expected(c.datagram.begin(), c.datagram.begin() + c.written);
        EXPECT_EQ(expected, written) << "datagram of " << c.datagram.size() << " bytes";
        EXPECT_EQ(std::optional(reply), process.receive(kWaitMs));
        EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
        EXPECT_TRUE(pty.readBytes(1, 20).empty()) << "nothing beyond the datagram is written";
    }
}

TEST_F(TembroClientTest, ReplyGoesToTheClientsPathWhicheverSocketSentTheRequest) {
    TembroClient& client = addClient(clients::kC1);
    LocalClientSocket process(destPath(clients::kC1));
    // The request comes from a socket other than the one bound at the client's path, so a reply
    // sent back to the sender would miss `process`.
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(clients::kC1), frame(0x0042, {1})));
    std::string output;
    exchange(client, 5, frame(0x8042, {2}), output);
    EXPECT_EQ(std::optional(frame(0x8042, {2})), process.receive(kWaitMs));
}

TEST_F(TembroClientTest, EmptyDatagramIsIgnored) {
    TembroClient& client = addClient(clients::kC1);
    LocalClientSocket process(destPath(clients::kC1));
    ASSERT_EQ(0, process.sendTo(bindPath(clients::kC1), {}));

    // process() runs on the test's own thread, so the capture holds what it prints. The capture
    // ends before the expectations, because their failure messages go to standard output as well.
    testing::internal::CaptureStdout();
    client.process();
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(pty.readBytes(1, 200).empty());
    EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
}

TEST_F(TembroClientTest, OneByteDatagramIsWrittenWithoutWaitingForAReply) {
    TembroClient& client = addClient(clients::kC1);
    LocalClientSocket process(destPath(clients::kC1));
    ASSERT_EQ(0, process.sendTo(bindPath(clients::kC1), {0x12}));

    std::string output;
    // One byte cannot hold the two-byte type, so there is no reply type to wait for. The empty
    // reply passed here means that a wait, if there were one, would end in the timeout line.
    const std::vector<uint8_t> written = exchange(client, 1, {}, output);

    EXPECT_EQ(std::vector<uint8_t>{0x12}, written);
    EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));
}

TEST_F(TembroClientTest, UnansweredRequestTimesOutAndItsLateReplyIsStillForwarded) {
    TembroClient& client = addClient(clients::kArq);
    LocalClientSocket process(destPath(clients::kArq));
    const std::vector<uint8_t> request = frame(0x0310, {7, 7});
    ASSERT_EQ(0, process.sendTo(bindPath(clients::kArq), request));

    std::string output;
    // With no reply to play, exchange() returns after the wait has run out, so the frame written
    // below is late for certain.
    EXPECT_EQ(request, exchange(client, request.size(), {}, output));
    EXPECT_THAT(output, HasSubstr(kTimeoutLine));

    const std::vector<uint8_t> late = frame(0x8310, {9});
    pty.write(late);
    // Forwarding must not depend on a wait being in progress: the reply type still leads to this
    // client after the timeout.
    EXPECT_EQ(std::optional(late), process.receive(kWaitMs));
}

TEST_F(TembroClientTest, StandingTypesReachOnlyTheClientThatRegisteredThem) {
    addClient(clients::kC1);
    addClient(clients::kKvp);
    LocalClientSocket c1(destPath(clients::kC1));
    LocalClientSocket kvp(destPath(clients::kKvp));

    const std::vector<uint8_t> first = frame(tembro::message::kKvpEvent, {1, 2, 3});
    // An event without payload is a whole frame of four bytes and must be delivered like any
    // other.
    const std::vector<uint8_t> second = frame(tembro::message::kKvpEvent, {});
    pty.write(first);
    pty.write(second);

    EXPECT_EQ(std::optional(first), kvp.receive(kWaitMs));
    EXPECT_EQ(std::optional(second), kvp.receive(kWaitMs));
    // Both events have reached kvp by now, so a copy meant for c1 would have been sent or be close
    // behind; 200 ms allows for that.
    EXPECT_EQ(std::nullopt, c1.receive(200));
}

TEST_F(TembroClientTest, AbsentClientProcessLosesItsFramesAndNothingElse) {
    TembroClient& client = addClient(clients::kSys);
    // No socket at the client's path: the reply is dropped, yet it ends the
    // wait, and the endpoint carries on.
    ASSERT_EQ(0, LocalClientSocket::sendFromAnywhere(bindPath(clients::kSys), frame(0x0020, {})));
    std::string output;
    exchange(client, 4, frame(0x8020, {}), output);
    EXPECT_THAT(output, Not(HasSubstr(kTimeoutLine)));

    // The client's socket appears only now, with the endpoint already running. The second reply
    // must find it without a restart.
    LocalClientSocket process(destPath(clients::kSys));
    ASSERT_EQ(0, process.sendTo(bindPath(clients::kSys), frame(0x0021, {})));
    exchange(client, 4, frame(0x8021, {4}), output);
    EXPECT_EQ(std::optional(frame(0x8021, {4})), process.receive(kWaitMs));
}

TEST_F(TembroClientTest, StaleSocketFileIsReplacedAtStart) {
    // A socket file left by an earlier run: bound once, then closed.
    {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bindPath(clients::kC1).c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        // Closing a local socket does not remove its file. A plain bind to the same path would
        // then fail with EADDRINUSE, so the endpoint has to clear the path first.
        close(fd);
    }
    TembroClient& client = addClient(clients::kC1);
    LocalClientSocket process(destPath(clients::kC1));
    ASSERT_EQ(0, process.sendTo(bindPath(clients::kC1), frame(0x0001, {})));
    std::string output;
    EXPECT_EQ(frame(0x0001, {}), exchange(client, 4, frame(0x8001, {}), output));
}

TEST_F(TembroClientTest, StoppedClientForwardsNothingAndKeepsItsSocketFile) {
    TembroClient& client = addClient(clients::kKvp);
    LocalClientSocket kvp(destPath(clients::kKvp));
    client.stop();

    pty.write(frame(tembro::message::kKvpEvent, {1}));
    // The type was a standing one of this client, so before the stop the same frame would have
    // been delivered.
    EXPECT_EQ(std::nullopt, kvp.receive(300));

    struct stat st;
    ASSERT_EQ(0, lstat(bindPath(clients::kKvp).c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // ECONNREFUSED says that the file is there but no socket is open behind it; a missing file
    // would give ENOENT.
    EXPECT_EQ(ECONNREFUSED, kvp.sendTo(bindPath(clients::kKvp), frame(0x0001, {})));
}

TEST_F(TembroClientTest, BindSocketAdmitsOnlyOwnerAndGroup) {
    addClient(clients::kC1);
    struct stat st;
    ASSERT_EQ(0, lstat(bindPath(clients::kC1).c_str(), &st));
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so any extra bit fails the comparison.
    EXPECT_EQ(0660u, st.st_mode & 07777);

    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    const std::string path = bindPath(clients::kC1);
    const ForkedResult other = ForkedChild::run([&] {
        // Status 3 stands for a failed change of user and 4 for a send that did not end in EACCES,
        // so the two can be told apart.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(3);
        }
        const int result = LocalClientSocket::sendFromAnywhere(path, {0x00, 0x01, 0x00, 0x00});
        _exit(result == EACCES ? 0 : 4);
    });
    EXPECT_TRUE(other.exited);
    EXPECT_EQ(0, other.status) << "another user must be refused";
}

TEST_F(TembroClientTest, FramesGoOnlyToASocketOfTheDaemonsUserOrGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to bind as another user";
    }
    // The client paths lie in a directory open to all, because the other user must be able to
    // create a socket there. The daemon's bind paths stay where the fixture puts them.
    const std::string shared = makeSharedDir(scratch);
    ASSERT_FALSE(shared.empty());
    const std::string squatted = clients::kKvp.ownSocketPath(shared);
    const std::string linked = otherClient("link").ownSocketPath(shared);
    const std::string genuine = otherClient("real").ownSocketPath(shared);

    // These endpoints are built by hand because their destinations are in the shared directory.
    // Each has a standing type of its own, so one frame on the pty addresses exactly one of them,
    // and start() has to be called here.
    auto& kvp = *endpoints.emplace_back(std::make_unique<TembroClient>(
        squatted, bindPath(clients::kKvp), communicator, clients::kKvp.standingTypes()));
    auto& link = *endpoints.emplace_back(std::make_unique<TembroClient>(
        linked, bindPath(otherClient("link")), communicator, std::vector<uint16_t>{0x9402}));
    auto& real = *endpoints.emplace_back(std::make_unique<TembroClient>(
        genuine, bindPath(otherClient("real")), communicator, std::vector<uint16_t>{0x9403}));
    kvp.start();
    link.start();
    real.start();

    LocalClientSocket genuineSocket(genuine);
    // The link leads to a socket of the right owner, so only the fact that the path is a link can
    // be the reason to refuse it.
    ASSERT_EQ(0, symlink(genuine.c_str(), linked.c_str()));

    // Another user binds kvp's path and reports whether a frame reached it.
    Squatter squatter;
    ASSERT_TRUE(squatter.start(squatted));

    pty.write(frame(tembro::message::kKvpEvent, {0xAB}));
    pty.write(frame(0x9402, {0xCD}));
    // The genuine frame is written last: when it arrives, the two others have already come off the
    // line ahead of it.
    pty.write(frame(0x9403, {0xEF}));

    // The genuine socket gets its own frame only, not the one sent through
    // the symbolic link.
    EXPECT_EQ(std::optional(frame(0x9403, {0xEF})), genuineSocket.receive(kWaitMs));
    EXPECT_EQ(std::nullopt, genuineSocket.receive(200));

    EXPECT_TRUE(squatter.gotNothing()) << "a frame reached another user's socket";
}

TEST_F(TembroClientTest, AClientThatGoesAwayLeavesNoConnectionForWhoeverComesNext) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to bind as another user";
    }
    const std::string shared = makeSharedDir(scratch);
    ASSERT_FALSE(shared.empty());
    const std::string path = clients::kKvp.ownSocketPath(shared);
    auto& kvp = *endpoints.emplace_back(std::make_unique<TembroClient>(
        path, bindPath(clients::kKvp), communicator, clients::kKvp.standingTypes()));
    kvp.start();

    // The client gets a frame (the daemon is now connected to its socket),
    // then goes away.
    {
        LocalClientSocket process(path);
        pty.write(frame(tembro::message::kKvpEvent, {1}));
        EXPECT_EQ(std::optional(frame(tembro::message::kKvpEvent, {1})), process.receive(kWaitMs));
    }
    // The path has to be free before another user can bind it. The result is not looked at, so a
    // file that is already gone does no harm.
    unlink(path.c_str());

    // Another user binds the path the client left.
    Squatter squatter;
    ASSERT_TRUE(squatter.start(path));
    // The daemon sent to this path a moment ago. A check made only at the first frame would let
    // this one through, so the owner must be looked at again.
    pty.write(frame(tembro::message::kKvpEvent, {2}));
    EXPECT_TRUE(squatter.gotNothing()) << "a frame reached another user's socket";

    // The client comes back, as a new socket at its path: frames reach it.
    unlink(path.c_str());
    // The payloads 1, 2 and 3 tell the frames apart: if the second were held back and delivered
    // now, the comparison would fail.
    LocalClientSocket back(path);
    pty.write(frame(tembro::message::kKvpEvent, {3}));
    EXPECT_EQ(std::optional(frame(tembro::message::kKvpEvent, {3})), back.receive(kWaitMs));
}

// Start-up failures end the process; checked in a child, before the receive
// thread runs in this process.
class TembroClientStartTest : public ::testing::Test {
  protected:
    // Paths are built from the scratch directory, and an empty one means it could not be made. A
    // fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_FALSE(scratch.path().empty()); }

    tembro::test::TempDir scratch{"tcb"};
};

TEST_F(TembroClientStartTest, UnusablePathsEndTheProcessWithStatusOne) {
    struct Case {
        std::string dest;
        std::string bind;
        const char* message;
    };
    // The lengths count the directory and one slash. With a directory of 20 characters, 21 are
    // taken: longName gets 87 and makes a path of 108, one too many, while fits gets 86 and makes
    // exactly 107.
    const std::string longName(TembroClient::kMaxPathLength + 1 - (scratch.path().size() + 1), 'x');
    const std::string fits(TembroClient::kMaxPathLength - (scratch.path().size() + 1), 'y');
    const std::string own = clients::kC1.ownSocketPath(scratch.path());
    const Case cases[] = {
        {own, clients::kC1.daemonSocketPath(scratch.file("missing")),
         "FATAL: unix domain socket bind failed"},
        {own, scratch.file(longName), "longer than 107 characters"},
        {scratch.file(longName), clients::kC1.daemonSocketPath(scratch.path()),
         "longer than 107 characters"},
    };
    for (const Case& c : cases) {
        // Construction and start both happen in the child, so the test holds whichever of them
        // rejects the path. The environment variable is also set there and does not leak into this
        // process.
        const ForkedResult result = ForkedChild::run([&] {
            setenv("STOWAGE_DIR", scratch.path().c_str(), 1);
            // The device does not exist, yet the last run below exits with 0 using the same one,
            // so a status of 1 comes from the paths.
            TembroCommunicator communicator("/nonexistent");
            TembroClient client(c.dest, c.bind, communicator);
            client.start();
        });
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(1, result.status) << c.bind;
        EXPECT_THAT(result.output, HasSubstr(c.message));
    }
    // A path of exactly 107 characters is used whole.
    const ForkedResult result = ForkedChild::run([&] {
        setenv("STOWAGE_DIR", scratch.path().c_str(), 1);
        TembroCommunicator communicator("/nonexistent");
        TembroClient client(own, scratch.file(fits), communicator);
        client.start();
    });
    EXPECT_EQ(0, result.status) << result.output;
    struct stat st;
    // The file outlives the child that bound it. Looking it up by the full name shows that not
    // even the last character was cut off.
    EXPECT_EQ(0, lstat(scratch.file(fits).c_str(), &st));
}
