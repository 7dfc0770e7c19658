#include "monitor/PeerAccess.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/communicator/support/ForkedChild.h"
#include "tests/communicator/support/PeerGroups.h"

namespace {

// Ids no user database needs to know: the daemon's user, the admitted group,
// another user and another group.
constexpr uid_t kDaemonUser = 4242;
constexpr gid_t kGroup = 4243;
constexpr uid_t kOtherUser = 4244;
constexpr gid_t kOtherGroup = 4245;

// A process that connects: who it is, and whether it is to be admitted.
struct Peer {
    const char* what;
    uid_t uid;
    gid_t primary;
    std::vector<gid_t> supplementary;
    bool admitted;
};

// The judge: a forked process, in a private user namespace like the service
// unit's when asked to be, that runs as the daemon's user, listens on an
// abstract socket (no file, so no file permission comes into it) and
// answers each connection with 'y' or 'n', PeerAccess's verdict on it.
class Judge {
  public:
    ~Judge() { end(); }

    // "" when it listens, else why not.
    std::string start(const std::string& name, bool inUserNamespace) {
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "%s", name.c_str());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int toJudge[2];
        int fromJudge[2];
        if (pipe2(toJudge, O_CLOEXEC) != 0 || pipe2(fromJudge, O_CLOEXEC) != 0) {
            return std::strerror(errno);
        }
        std::fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(toJudge[1]);
            close(fromJudge[0]);
            serve(inUserNamespace, toJudge[0], fromJudge[1]);
        }
        close(toJudge[0]);
        close(fromJudge[1]);
        char said = 0;
        if (inUserNamespace) {
            // The unit's mapping: root and the daemon's user and group as
            // themselves, everybody else unmapped (the overflow ids).
            if (read(fromJudge[0], &said, 1) != 1) {
                return "the judge ended before its namespace was made";
            }
            if (said != 'u') {
                char why[256] = "";
                const ssize_t n = read(fromJudge[0], why, sizeof why - 1);
                return "no user namespace here: " + std::string(why, n > 0 ? n : 0);
            }
            const std::string proc = "/proc/" + std::to_string(pid);
            if (!write(proc + "/uid_map", "0 0 1\n" + std::to_string(kDaemonUser) + " " +
                                              std::to_string(kDaemonUser) + " 1\n") ||
                !write(proc + "/gid_map", "0 0 1\n" + std::to_string(kGroup) + " " +
                                              std::to_string(kGroup) + " 1\n")) {
                return "cannot map the ids of the judge's namespace: " +
                       std::string(std::strerror(errno));
            }
            if (::write(toJudge[1], "m", 1) != 1) {
                return std::strerror(errno);
            }
        }
        close(toJudge[1]);
        const bool listening = read(fromJudge[0], &said, 1) == 1 && said == 'l';
        close(fromJudge[0]);
        return listening ? "" : "the judge could not listen";
    }

    // Its verdict on a process that connects as `peer` ('y', 'n', or '?' when
    // the peer could not be that process or connect).
    char verdictOn(const Peer& peer) const {
        int verdict[2];
        if (pipe(verdict) != 0) {
            return '?';
        }
        const ForkedResult result = ForkedChild::run([&] {
            close(verdict[0]);
            if (setgroups(peer.supplementary.size(), peer.supplementary.data()) != 0 ||
                setgid(peer.primary) != 0 || setuid(peer.uid) != 0) {
                _exit(3);
            }
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            char said = '?';
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                read(fd, &said, 1) != 1) {
                _exit(4);
            }
            _exit(::write(verdict[1], &said, 1) == 1 ? 0 : 5);
        });
        close(verdict[1]);
        char said = '?';
        if (!result.exited || result.status != 0 || read(verdict[0], &said, 1) != 1) {
            said = '?';
        }
        close(verdict[0]);
        return said;
    }

    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

  private:
    static bool write(const std::string& path, const std::string& text) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            close(fd);
        }
        return written;
    }

    [[noreturn]] void serve(bool inUserNamespace, int fromTest, int toTest) {
        if (inUserNamespace) {
            if (unshare(CLONE_NEWUSER) != 0) {
                // EINVAL: the process has more than one thread, as under
                // the thread sanitizer, whose runtime keeps one of its own.
                const int error = errno;
                const std::string why =
                    std::string("unshare(CLONE_NEWUSER): ") + std::strerror(error) +
                    (error == EINVAL ? " (a process of more than one thread)" : "");
                (void)!::write(toTest, "x", 1);
                (void)!::write(toTest, why.data(), why.size());
                _exit(1);
            }
            char mapped = 0;
            if (::write(toTest, "u", 1) != 1 || read(fromTest, &mapped, 1) != 1) {
                _exit(1);
            }
        }
        const gid_t own[] = {kGroup};
        if (setgroups(1, own) != 0 || setgid(kGroup) != 0 || setuid(kDaemonUser) != 0) {
            _exit(1);
        }
        const PeerAccess access(kDaemonUser, kGroup);
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            listen(listener, 8) != 0 || ::write(toTest, "l", 1) != 1) {
            _exit(1);
        }
        close(toTest);
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const char verdict = access.admits(fd) ? 'y' : 'n';
                (void)!::write(fd, &verdict, 1);
                close(fd);
            }
        }
    }

    pid_t pid = -1;
    sockaddr_un address{};
    socklen_t length = 0;
};

// Whether this kernel (or the emulator the tests run under) tells a peer's
// supplementary groups.
class PeerAccessTest : public ::testing::TestWithParam<bool> {};

TEST_P(PeerAccessTest, AdmitsRootTheDaemonsUserAndWhoeverHoldsTheGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as other users";
    }
    const bool inUserNamespace = GetParam();
    Judge judge;
    const std::string why =
        judge.start("tembro-access-" + std::to_string(getpid()) + (inUserNamespace ? "-ns" : ""),
                    inUserNamespace);
    if (inUserNamespace && why.find("no user namespace here") == 0) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ("", why);
    // A kernel without SO_PEERGROUPS leaves the primary group alone to count.
    const bool supplementary = peerGroupsTold();
    const Peer peers[] = {
        {"root", 0, 0, {}, true},
        {"the daemon's user", kDaemonUser, kOtherGroup, {}, true},
        {"a member by its primary group", kOtherUser, kGroup, {}, true},
        {"a member by a supplementary group",
         kOtherUser,
         kOtherGroup,
         {kOtherGroup, kGroup},
         supplementary},
        {"a member by a supplementary group only",
         kOtherUser,
         kOtherGroup,
         {kGroup},
         supplementary},
        {"another user in other groups", kOtherUser, kOtherGroup, {kOtherGroup, 65533}, false},
        {"another user in no group at all", kOtherUser, kOtherGroup, {}, false},
    };
    for (const Peer& peer : peers) {
        if (underUserEmulator() && peer.primary != kGroup &&
            std::count(peer.supplementary.begin(), peer.supplementary.end(), kGroup) > 0) {
            continue;
        }
        EXPECT_EQ(peer.admitted ? 'y' : 'n', judge.verdictOn(peer))
            << peer.what << (inUserNamespace ? ", seen from a user namespace like the unit's" : "")
            << (supplementary ? "" : " (supplementary groups are not told here)");
    }
}

INSTANTIATE_TEST_SUITE_P(AsRunByHandAndUnderTheUnit, PeerAccessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InAPrivateUserNamespace" : "InTheHostsNamespace";
                         });

}  // namespace
