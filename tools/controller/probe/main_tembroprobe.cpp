// tembroprobe: measures the daemon and its line from inside the controller,
// for the device tests and the device benchmark. One mode per run:
//   tembroprobe listen CLIENT COUNT SECONDS [PID]   frames (or the border
//       router's payloads) to CLIENT through libtembrolink, as a client
//       process takes them, until COUNT came, SECONDS passed before the
//       first, or 10 s passed without one after it; with PID, also the
//       share of the core that process (the daemon) took from the first
//       frame to the last
//   tembroprobe rtt COUNT BYTES               closed-loop round trips of c1
//       through the daemon
//   tembroprobe rtt-direct COUNT BYTES        the same straight on the
//       serial driver's file, with the daemon stopped
//   tembroprobe idle PID SECONDS              the CPU share and wake-ups of
//       PID's threads over SECONDS, and each thread's wake-ups
//   tembroprobe threads PID                   each thread of PID: its name,
//       the room its stack has below where it is, and how deep it has been
//   tembroprobe syscalls PID SECONDS          the system calls of PID's
//       threads over SECONDS (traced: the process runs slower meanwhile)
//   tembroprobe returns COUNT reload|reset    takes the line away COUNT
//       times (the driver's module unloaded for 300 ms to 1.3 s and loaded
//       again, or the driver's reset) and times each return: from the
//       module loaded again (or the reset) to the first reply to c1, which
//       asks every 2 ms
// Each prints one line of "NAME VALUE" pairs (threads: one a thread).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tembrolink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"
#include "protocol/LinkProtocol.h"
#include "toolcli/ToolCommandLine.h"
#include "tools/tembroclient/ClientSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
// The request type of the round trips: one the co-processor answers and
// that no client takes unasked.
constexpr uint16_t kRequestType = 0x0201;
// How long one round trip may take before it counts as lost.
constexpr int kReplyWaitMs = 2000;
// How often the direct program looks at a driver file that has no poll.
constexpr auto kDirectLook = std::chrono::microseconds(50);
// The serial driver's module, and its reset switch.
constexpr const char* kDriverModule = "tembro_driver";
constexpr const char* kDriverModuleFile = "/lib/modules/tembro_driver.ko";
constexpr const char* kDriverReset = "/sys/module/tembro_driver/parameters/reset";
// While the line is away, c1 asks this often; the daemon drops a request at
// once while it knows the line only as gone.
constexpr auto kReturnAskEvery = std::chrono::milliseconds(2);
// A return not answered within this is counted as never answered.
constexpr auto kReturnWaitLimit = std::chrono::seconds(10);
// A listener that got frames and then none for this long has all there is.
constexpr auto kListenQuiet = std::chrono::seconds(10);
// How often a listener takes its measure of the core while frames come:
// each reads a few files, which costs the emulated core about 3 ms.
constexpr auto kMarkEvery = std::chrono::milliseconds(250);

std::string socketDir() {
    return TEMBRO_SOCKET_DIR;
}

// Sequence numbers in the first four payload bytes, as the device tests and
// the benchmark number their frames (from 0): "breaks" counts frames whose
// number is not the one after the previous frame's, "missing" the numbers
// skipped forward, "backwards" frames numbered at or below one before them.
struct Sequence {
    bool started = false;
    uint32_t first = 0;
    uint32_t last = 0;
    unsigned breaks = 0;
    unsigned long missing = 0;
    unsigned backwards = 0;

    void see(const uint8_t* payload, size_t length) {
        if (length < 4) {
            return;
        }
        const uint32_t number = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                                (uint32_t{payload[2]} << 8) | payload[3];
        if (!started) {
            first = number;
        } else if (number != last + 1) {
            ++breaks;
            if (number > last) {
                missing += number - last - 1;
            } else {
                ++backwards;
            }
        }
        started = true;
        last = number;
    }
};

// What one process and the whole core have run for, at one moment.
struct CpuMark {
    Clock::time_point at;
    // Nanoseconds on the CPU of every thread of the process (its
    // schedstat; the ticks of its stat where the kernel keeps none).
    unsigned long long processNs = 0;
    unsigned long long switches = 0;
    // The core's ticks, all and idle (iowait counted idle).
    unsigned long long coreTicks = 0;
    unsigned long long idleTicks = 0;
};

unsigned long long ticksToNs(unsigned long long ticks) {
    return ticks * 1000000000ull / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
}

// Every thread of `pid`: its id and name.
std::vector<std::pair<std::string, std::string>> threadsOf(const std::string& pid) {
    std::vector<std::pair<std::string, std::string>> threads;
    const std::string tasks = "/proc/" + pid + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return threads;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        threads.emplace_back(entry->d_name, name);
    }
    closedir(dir);
    std::sort(threads.begin(), threads.end());
    return threads;
}

// The context switches (voluntary and not) of one thread.
unsigned long long switchesOf(const std::string& pid, const std::string& tid) {
    std::ifstream status("/proc/" + pid + "/task/" + tid + "/status");
    std::string line;
    unsigned long long switches = 0;
    while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos) {
            switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return switches;
}

// utime + stime of a /proc stat line.
unsigned long long statTicks(const std::string& path) {
    std::ifstream stat(path);
    std::string text;
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
        return 0;
    }
    // The fields after the command name, which may hold blanks: utime is
    // the 14th field, stime the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stoull(field);
        }
    }
    return ticks;
}

CpuMark markCpu(const std::string& pid) {
    CpuMark mark;
    mark.at = Clock::now();
    if (!pid.empty()) {
        for (const auto& [tid, name] : threadsOf(pid)) {
            const std::string task = "/proc/" + pid + "/task/" + tid;
            std::ifstream schedstat(task + "/schedstat");
            unsigned long long ns = 0;
            mark.processNs += schedstat >> ns ? ns : ticksToNs(statTicks(task + "/stat"));
            mark.switches += switchesOf(pid, tid);
        }
    }
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    unsigned long long value = 0;
    for (int i = 0; i < 8 && stat >> value; ++i) {
        mark.coreTicks += value;
        if (i == 3 || i == 4) {
            mark.idleTicks += value;
        }
    }
    return mark;
}

int listen(const std::string& name, unsigned count, unsigned seconds, const std::string& pid) {
    const tembro::LocalClient* client = tembro::clients::find(name);
    if (client == nullptr) {
        fprintf(stderr, "tembroprobe: no client %s\n", name.c_str());
        return 2;
    }
    tembrolink* link = nullptr;
    const int opened = tembrolink_open(name.c_str(), socketDir().c_str(), &link);
    if (opened != 0) {
        fprintf(stderr, "tembroprobe: %s: %s\n", name.c_str(), tembrolink_strerror(opened));
        return 1;
    }
    const bool frames = client->speaks == tembro::LocalClient::Speaks::Frames;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    static tembrolink_message message;
    unsigned received = 0;
    unsigned long long bytes = 0;
    Sequence sequence;
    CpuMark first;
    CpuMark last;
    rusage usageAtFirst{};
    rusage usageAtLast{};
    while (received < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const int result = tembrolink_receive(link, static_cast<int>(left.count()), &message);
        if (result == -EAGAIN || result == -EINTR) {
            continue;
        }
        if (result < 0) {
            fprintf(stderr, "tembroprobe: %s\n", tembrolink_strerror(result));
            break;
        }
        const Clock::time_point now = Clock::now();
        if (received == 0) {
            first = markCpu(pid);
            last = first;
            getrusage(RUSAGE_SELF, &usageAtFirst);
            usageAtLast = usageAtFirst;
        } else if (now - last.at >= kMarkEvery || received + 1 == count) {
            // Now and then, not every frame (each mark reads a few files),
            // and never after the last: the quiet that ends a short run
            // is no part of it.
            last = markCpu(pid);
            getrusage(RUSAGE_SELF, &usageAtLast);
        }
        ++received;
        // What the daemon sent: a whole frame, or the border router's payload.
        bytes += message.length + (frames ? tembro::frame::kHeaderLength : 0);
        sequence.see(message.payload, message.length);
        deadline = Clock::now() + kListenQuiet;
    }
    tembrolink_close(link);
    const rusage& usage = usageAtLast;
    const auto micros = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    const double listenerUs = micros(usage.ru_utime) + micros(usage.ru_stime) -
                              micros(usageAtFirst.ru_utime) - micros(usageAtFirst.ru_stime);
    const double spanUs =
        received == 0 ? 0.0 : std::chrono::duration<double, std::micro>(last.at - first.at).count();
    const auto share = [spanUs](double us) { return spanUs > 0 ? 100.0 * us / spanUs : 0.0; };
    printf(
        "received %u bytes %llu breaks %u missing %lu backwards %u first %u last %u seconds "
        "%.3f listener_cpu_percent %.1f",
        received, bytes, sequence.breaks, sequence.missing, sequence.backwards, sequence.first,
        sequence.last, spanUs / 1e6, share(listenerUs));
    if (!pid.empty()) {
        const unsigned long long coreTicks = last.coreTicks - first.coreTicks;
        const unsigned long long idleTicks = last.idleTicks - first.idleTicks;
        printf(" daemon_cpu_percent %.1f daemon_switches %llu core_busy_percent %.1f",
               share(static_cast<double>(last.processNs - first.processNs) / 1000.0),
               last.switches - first.switches,
               coreTicks > 0 ? 100.0 * static_cast<double>(coreTicks - idleTicks) /
                                   static_cast<double>(coreTicks)
                             : 0.0);
    }
    printf("\n");
    return 0;
}

struct Times {
    std::vector<double> us;
    unsigned lost = 0;

    void print(const char* what) {
        std::sort(us.begin(), us.end());
        const auto at = [this](double share) {
            return us.empty() ? 0.0
                              : us[std::min(us.size() - 1, static_cast<size_t>(share * us.size()))];
        };
        printf("%s %zu lost %u median_us %.0f p99_us %.0f worst_us %.0f\n", what, us.size(), lost,
               at(0.5), at(0.99), us.empty() ? 0.0 : us.back());
    }
};

std::vector<uint8_t> request(unsigned bytes, unsigned number) {
    std::vector<uint8_t> payload(bytes);
    for (unsigned i = 0; i < bytes; ++i) {
        payload[i] = static_cast<uint8_t>(number + i);
    }
    return tembro::frame::encode(kRequestType, payload);
}

// Binds c1's own socket: whether it could, said when not.
bool openC1(ClientSocket& socket) {
    std::string error;
    if (!socket.open(tembro::clients::kC1.ownSocketPath(socketDir()), error)) {
        fprintf(stderr, "tembroprobe: %s\n", error.c_str());
        return false;
    }
    return true;
}

int roundTrips(unsigned count, unsigned bytes) {
    const tembro::LocalClient& c1 = tembro::clients::kC1;
    ClientSocket socket;
    if (!openC1(socket)) {
        return 1;
    }
    std::string error;
    Times times;
    std::vector<uint8_t> reply(tembro::frame::kMaxLength + 1);
    for (unsigned i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = request(bytes, i);
        const auto sent = Clock::now();
        if (!socket.sendTo(c1.daemonSocketPath(socketDir()), frame.data(), frame.size(), error)) {
            fprintf(stderr, "tembroprobe: %s\n", error.c_str());
            return 1;
        }
        const long n = socket.receive(reply.data(), reply.size(), kReplyWaitMs);
        if (n != static_cast<long>(frame.size())) {
            ++times.lost;
            continue;
        }
        times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    times.print("rtt");
    return 0;
}

int directRoundTrips(unsigned count, unsigned bytes) {
    const int fd = open(TEMBRO_DEVICE_PATH, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tembroprobe: %s: %s\n", TEMBRO_DEVICE_PATH, strerror(errno));
        return 1;
    }
    Times times;
    std::vector<uint8_t> reply(tembro::frame::kMaxLength);
    for (unsigned i = 0; i < count; ++i) {
        const std::vector<uint8_t> frame = request(bytes, i);
        const auto sent = Clock::now();
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(kDirectLook);
            }
        }
        const auto deadline = sent + std::chrono::milliseconds(kReplyWaitMs);
        size_t got = 0;
        while (got < frame.size() && Clock::now() < deadline) {
            const ssize_t n = read(fd, reply.data() + got, frame.size() - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else {
                std::this_thread::sleep_for(kDirectLook);
            }
        }
        if (got < frame.size()) {
            ++times.lost;
            continue;
        }
        times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    close(fd);
    times.print("rtt-direct");
    return 0;
}

int idle(const std::string& pid, unsigned seconds) {
    const CpuMark before = markCpu(pid);
    std::map<std::string, std::pair<std::string, unsigned long long>> threads;
    for (const auto& [tid, name] : threadsOf(pid)) {
        threads[tid] = {name, switchesOf(pid, tid)};
    }
    if (threads.empty()) {
        fprintf(stderr, "tembroprobe: no process %s\n", pid.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CpuMark after = markCpu(pid);
    if (threadsOf(pid).empty()) {
        fprintf(stderr, "tembroprobe: process %s ended\n", pid.c_str());
        return 1;
    }
    const double elapsed = std::chrono::duration<double>(after.at - before.at).count();
    printf("cpu_percent %.3f wakeups_per_s %.1f threads",
           100.0 * static_cast<double>(after.processNs - before.processNs) / 1e9 / elapsed,
           static_cast<double>(after.switches - before.switches) / elapsed);
    const char* separator = " ";
    for (const auto& [tid, thread] : threads) {
        printf("%s%s:%.1f", separator, thread.first.c_str(),
               static_cast<double>(switchesOf(pid, tid) - thread.second) / elapsed);
        separator = ",";
    }
    printf("\n");
    return 0;
}

// Every thread of `pid` and its stack, found from its stack pointer (read
// from /proc/PID/task/TID/syscall while the thread waits in a call): the
// room below the stack pointer down to the start of its mapping, where a
// thread's stack begins above its guard page (the mapping may reach above
// the stack: the kernel merges it with a neighbour of the same kind), and
// the pages present from that start to 8 KiB above the stack pointer (its
// pagemap), the deepest the thread has gone, in KiB.
int threads(const std::string& pid) {
    struct Mapping {
        unsigned long long from = 0;
        unsigned long long to = 0;
    };
    std::vector<Mapping> mappings;
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        Mapping m;
        if (sscanf(line.c_str(), "%llx-%llx", &m.from, &m.to) == 2) {
            mappings.push_back(m);
        }
    }
    const auto list = threadsOf(pid);
    if (list.empty()) {
        fprintf(stderr, "tembroprobe: no process %s\n", pid.c_str());
        return 1;
    }
    const int pagemap = open(("/proc/" + pid + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    const unsigned long long page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    for (const auto& [tid, name] : list) {
        std::ifstream syscall("/proc/" + pid + "/task/" + tid + "/syscall");
        std::vector<std::string> words;
        std::string word;
        while (syscall >> word) {
            words.push_back(word);
        }
        // "NR ARG1 .. ARG6 SP PC" while in a call; "running" or "-1 SP PC" else.
        const unsigned long long sp =
            words.size() >= 3 ? std::stoull(words[words.size() - 2], nullptr, 16) : 0;
        const auto found = std::find_if(mappings.begin(), mappings.end(), [sp](const Mapping& m) {
            return sp >= m.from && sp < m.to;
        });
        unsigned long long room = 0;
        unsigned long long present = 0;
        if (found != mappings.end()) {
            room = sp - found->from;
            const unsigned long long end = std::min(found->to, (sp / page + 2) * page);
            for (unsigned long long at = found->from; pagemap >= 0 && at < end; at += page) {
                uint64_t entry = 0;
                if (pread(pagemap, &entry, sizeof entry, static_cast<off_t>(at / page * 8)) ==
                        static_cast<ssize_t>(sizeof entry) &&
                    (entry >> 63) != 0) {
                    present += page;
                }
            }
        }
        printf("%s below_sp_kib %llu touched_kib %llu\n", name.c_str(), room / 1024,
               present / 1024);
    }
    if (pagemap >= 0) {
        close(pagemap);
    }
    return 0;
}

// The system calls of every thread of a process over a while, counted by
// tracing it: each call stops the thread twice, so the process runs far
// slower meanwhile, and a call's count, not its time, is the figure.
#ifndef PTRACE_GET_SYSCALL_INFO
#define PTRACE_GET_SYSCALL_INFO 0x420e
#endif
constexpr uint8_t kSyscallEntry = 1;  // PTRACE_SYSCALL_INFO_ENTRY

// The start of the kernel's ptrace_syscall_info, as far as an entry's number.
struct SyscallEntry {
    uint8_t op;
    uint8_t pad[3];
    uint32_t arch;
    uint64_t instructionPointer;
    uint64_t stackPointer;
    uint64_t nr;
    uint64_t args[6];
};

// The calls the daemon makes, by their names on this target.
const std::map<long, const char*>& syscallNames() {
    static const std::map<long, const char*> names = {
#define TEMBRO_SYSCALL(name) {SYS_##name, #name},
#ifdef SYS_read
        TEMBRO_SYSCALL(read)
#endif
#ifdef SYS_write
            TEMBRO_SYSCALL(write)
#endif
#ifdef SYS_ioctl
                TEMBRO_SYSCALL(ioctl)
#endif
#ifdef SYS_sendto
                    TEMBRO_SYSCALL(sendto)
#endif
#ifdef SYS_sendmsg
                        TEMBRO_SYSCALL(sendmsg)
#endif
#ifdef SYS_sendmmsg
                            TEMBRO_SYSCALL(sendmmsg)
#endif
#ifdef SYS_recvfrom
                                TEMBRO_SYSCALL(recvfrom)
#endif
#ifdef SYS_recvmsg
                                    TEMBRO_SYSCALL(recvmsg)
#endif
#ifdef SYS_poll
                                        TEMBRO_SYSCALL(poll)
#endif
#ifdef SYS_ppoll
                                            TEMBRO_SYSCALL(ppoll)
#endif
#ifdef SYS_ppoll_time64
                                                TEMBRO_SYSCALL(ppoll_time64)
#endif
#ifdef SYS_futex
                                                    TEMBRO_SYSCALL(futex)
#endif
#ifdef SYS_futex_time64
                                                        TEMBRO_SYSCALL(futex_time64)
#endif
#ifdef SYS_nanosleep
                                                            TEMBRO_SYSCALL(nanosleep)
#endif
#ifdef SYS_clock_nanosleep
                                                                TEMBRO_SYSCALL(clock_nanosleep)
#endif
#ifdef SYS_clock_nanosleep_time64
                                                                    TEMBRO_SYSCALL(
                                                                        clock_nanosleep_time64)
#endif
#ifdef SYS_clock_gettime
                                                                        TEMBRO_SYSCALL(
                                                                            clock_gettime)
#endif
#ifdef SYS_clock_gettime64
                                                                            TEMBRO_SYSCALL(
                                                                                clock_gettime64)
#endif
#ifdef SYS_close
                                                                                TEMBRO_SYSCALL(
                                                                                    close)
#endif
#ifdef SYS_open
                                                                                    TEMBRO_SYSCALL(
                                                                                        open)
#endif
#ifdef SYS_openat
                                                                                        TEMBRO_SYSCALL(
                                                                                            openat)
#endif
#ifdef SYS_fstat64
                                                                                            TEMBRO_SYSCALL(
                                                                                                fstat64)
#endif
#ifdef SYS_statx
                                                                                                TEMBRO_SYSCALL(
                                                                                                    statx)
#endif
#ifdef SYS_stat64
                                                                                                    TEMBRO_SYSCALL(
                                                                                                        stat64)
#endif
#ifdef SYS_lstat64
                                                                                                        TEMBRO_SYSCALL(
                                                                                                            lstat64)
#endif
#ifdef SYS_fcntl64
                                                                                                            TEMBRO_SYSCALL(
                                                                                                                fcntl64)
#endif
#ifdef SYS_fcntl
                                                                                                                TEMBRO_SYSCALL(
                                                                                                                    fcntl)
#endif
#ifdef SYS_mmap2
                                                                                                                    TEMBRO_SYSCALL(
                                                                                                                        mmap2)
#endif
#ifdef SYS_munmap
                                                                                                                        TEMBRO_SYSCALL(
                                                                                                                            munmap)
#endif
#ifdef SYS_writev
                                                                                                                            TEMBRO_SYSCALL(
                                                                                                                                writev)
#endif
#ifdef SYS_connect
                                                                                                                                TEMBRO_SYSCALL(
                                                                                                                                    connect)
#endif
#ifdef SYS_socket
                                                                                                                                    TEMBRO_SYSCALL(
                                                                                                                                        socket)
#endif
#ifdef SYS_getsockopt
                                                                                                                                        TEMBRO_SYSCALL(
                                                                                                                                            getsockopt)
#endif
#ifdef SYS_getpeername
                                                                                                                                            TEMBRO_SYSCALL(
                                                                                                                                                getpeername)
#endif
#ifdef SYS_geteuid
                                                                                                                                                TEMBRO_SYSCALL(
                                                                                                                                                    geteuid)
#endif
#ifdef SYS_getuid
                                                                                                                                                    TEMBRO_SYSCALL(
                                                                                                                                                        getuid)
#endif
#ifdef SYS_getpid
                                                                                                                                                        TEMBRO_SYSCALL(
                                                                                                                                                            getpid)
#endif
#ifdef SYS_madvise
                                                                                                                                                            TEMBRO_SYSCALL(
                                                                                                                                                                madvise)
#endif
#ifdef SYS_rt_sigprocmask
                                                                                                                                                                TEMBRO_SYSCALL(
                                                                                                                                                                    rt_sigprocmask)
#endif
#ifdef SYS_mprotect
                                                                                                                                                                    TEMBRO_SYSCALL(
                                                                                                                                                                        mprotect)
#endif
#ifdef SYS_sched_yield
                                                                                                                                                                        TEMBRO_SYSCALL(
                                                                                                                                                                            sched_yield)
#endif
#undef TEMBRO_SYSCALL
    };
    return names;
}

volatile sig_atomic_t gTraceOver = 0;

void onTraceOver(int) {
    gTraceOver = 1;
}

int syscalls(const std::string& pid, unsigned seconds) {
    std::map<pid_t, std::string> names;
    for (const auto& [tid, name] : threadsOf(pid)) {
        const pid_t id = static_cast<pid_t>(std::stol(tid));
        if (ptrace(PTRACE_SEIZE, id, nullptr,
                   reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE)) != 0 ||
            ptrace(PTRACE_INTERRUPT, id, nullptr, nullptr) != 0) {
            fprintf(stderr, "tembroprobe: cannot trace thread %s: %s\n", tid.c_str(),
                    strerror(errno));
            return 1;
        }
        names[id] = name;
    }
    if (names.empty()) {
        fprintf(stderr, "tembroprobe: no process %s\n", pid.c_str());
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onTraceOver;
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
    std::map<std::string, unsigned long> byThread;
    std::map<long, unsigned long> byCall;
    unsigned long total = 0;
    pid_t lastStopped = 0;
    while (!gTraceOver) {
        int status = 0;
        const pid_t id = waitpid(-1, &status, __WALL);
        if (id < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            names.erase(id);
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        if (names.find(id) == names.end()) {
            names[id] = "new";  // a thread started meanwhile, traced from its start
        }
        const int signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80)) {
            SyscallEntry entry{};
            if (ptrace(static_cast<decltype(PTRACE_SYSCALL)>(PTRACE_GET_SYSCALL_INFO), id,
                       reinterpret_cast<void*>(sizeof entry), &entry) > 0 &&
                entry.op == kSyscallEntry) {
                ++total;
                ++byThread[names[id]];
                ++byCall[static_cast<long>(entry.nr)];
            }
        }
        if (gTraceOver) {
            lastStopped = id;
            break;
        }
        // The tracer's own stops take no signal on; any other signal goes
        // to the thread.
        const bool ours = signal == SIGTRAP || signal == (SIGTRAP | 0x80) || status >> 16 != 0;
        ptrace(PTRACE_SYSCALL, id, nullptr,
               reinterpret_cast<void*>(static_cast<long>(ours ? 0 : signal)));
    }
    // Let go: each thread is stopped first, as a detach requires.
    for (const auto& [id, name] : names) {
        if (id != lastStopped) {
            ptrace(PTRACE_INTERRUPT, id, nullptr, nullptr);
            int status = 0;
            waitpid(id, &status, __WALL);
        }
        ptrace(PTRACE_DETACH, id, nullptr, nullptr);
    }
    printf("syscalls %lu threads", total);
    const char* separator = " ";
    for (const auto& [name, calls] : byThread) {
        printf("%s%s:%lu", separator, name.c_str(), calls);
        separator = ",";
    }
    printf(" calls");
    separator = " ";
    for (const auto& [nr, calls] : byCall) {
        const auto known = syscallNames().find(nr);
        if (known != syscallNames().end()) {
            printf("%s%s:%lu", separator, known->second, calls);
        } else {
            printf("%s%ld:%lu", separator, nr, calls);
        }
        separator = ",";
    }
    printf("\n");
    return 0;
}

// Runs a program of the guest's (busybox's rmmod and insmod) to its end.
bool runProgram(const std::vector<const char*>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fprintf(stderr, "tembroprobe: %s failed\n", argv[0]);
        return false;
    }
    return true;
}

// Takes the line away: unloads the driver's module for `away`, or resets
// the driver (its file fails until opened again). True once it is back.
bool takeLineAway(bool reload, std::chrono::milliseconds away) {
    if (!reload) {
        const int fd = open(kDriverReset, O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && write(fd, "1\n", 2) == 2;
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            fprintf(stderr, "tembroprobe: %s: %s\n", kDriverReset, strerror(errno));
        }
        return written;
    }
    if (!runProgram({"rmmod", kDriverModule, nullptr})) {
        return false;
    }
    std::this_thread::sleep_for(away);
    return runProgram({"insmod", kDriverModuleFile, nullptr});
}

int lineReturns(unsigned count, const std::string& way) {
    const bool reload = way == "reload";
    const tembro::LocalClient& c1 = tembro::clients::kC1;
    ClientSocket socket;
    if (!openC1(socket)) {
        return 1;
    }
    std::string error;
    const std::string daemon = c1.daemonSocketPath(socketDir());
    std::vector<uint8_t> reply(tembro::frame::kMaxLength + 1);
    // The same absences every run, so that runs compare.
    std::mt19937 draw(20270104);
    Times times;
    for (unsigned i = 0; i < count; ++i) {
        // Answers to earlier asks go first, so that only this return's count.
        while (socket.receive(reply.data(), reply.size(), 50) > 0) {
        }
        const auto away =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1299)(draw));
        if (!takeLineAway(reload, away)) {
            return 1;
        }
        const auto back = Clock::now();
        bool answered = false;
        for (unsigned asked = 0; !answered && Clock::now() - back < kReturnWaitLimit; ++asked) {
            const std::vector<uint8_t> frame = request(4, asked);
            if (!socket.sendTo(daemon, frame.data(), frame.size(), error)) {
                fprintf(stderr, "tembroprobe: %s\n", error.c_str());
                return 1;
            }
            const auto askAgain = Clock::now() + kReturnAskEvery;
            while (!answered && Clock::now() < askAgain) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(askAgain - Clock::now());
                answered = socket.receive(reply.data(), reply.size(),
                                          std::max(1, static_cast<int>(left.count()))) > 0;
            }
        }
        if (!answered) {
            ++times.lost;
            continue;
        }
        times.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - back).count());
    }
    times.print("returns");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ToolCommandLine line("tembroprobe",
                         "Measures the daemon and its line from inside the controller; prints one\n"
                         "line of NAME VALUE pairs.",
                         "Exit status: 0 measured, 1 a socket, the driver file or the process\n"
                         "could not be used, 2 bad use.");
    CLI::App& app = line.app();
    app.require_subcommand(1);
    std::string client;
    std::string pid;
    unsigned count = 0;
    unsigned number = 0;
    CLI::App* listenMode =
        app.add_subcommand("listen",
                           "Frames to CLIENT until COUNT came or SECONDS passed\n"
                           "(10 s without one once they came)");
    listenMode->add_option("CLIENT", client)->required();
    listenMode->add_option("COUNT", count)->required();
    listenMode->add_option("SECONDS", number)->required();
    listenMode->add_option("PID", pid, "The daemon, whose share of the core is measured too");
    CLI::App* rttMode = app.add_subcommand("rtt", "COUNT round trips of BYTES through c1");
    rttMode->add_option("COUNT", count)->required();
    rttMode->add_option("BYTES", number)->required()->check(CLI::Range(0u, 1280u));
    CLI::App* directMode =
        app.add_subcommand("rtt-direct", "COUNT round trips of BYTES on the driver file");
    directMode->add_option("COUNT", count)->required();
    directMode->add_option("BYTES", number)->required()->check(CLI::Range(0u, 1280u));
    CLI::App* idleMode = app.add_subcommand("idle", "CPU share and wake-ups of PID over SECONDS");
    idleMode->add_option("PID", pid)->required();
    idleMode->add_option("SECONDS", number)->required()->check(CLI::Range(1u, 3600u));
    CLI::App* threadsMode =
        app.add_subcommand("threads", "PID's threads: name, stack room and depth");
    threadsMode->add_option("PID", pid)->required();
    CLI::App* syscallsMode =
        app.add_subcommand("syscalls", "System calls of PID's threads over SECONDS (traced)");
    syscallsMode->add_option("PID", pid)->required();
    syscallsMode->add_option("SECONDS", number)->required()->check(CLI::Range(1u, 3600u));
    std::string way;
    CLI::App* returnsMode = app.add_subcommand(
        "returns", "Takes the line away COUNT times (WAY: reload, reset) and times its returns");
    returnsMode->add_option("COUNT", count)->required()->check(CLI::Range(1u, 1000u));
    returnsMode->add_option("WAY", way)->required()->check(CLI::IsMember({"reload", "reset"}));
    const int status = line.parse(argc, argv, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
    }
    if (*listenMode) {
        return listen(client, count, number, pid);
    }
    if (*rttMode) {
        return roundTrips(count, number);
    }
    if (*directMode) {
        return directRoundTrips(count, number);
    }
    if (*threadsMode) {
        return threads(pid);
    }
    if (*syscallsMode) {
        return syscalls(pid, number);
    }
    if (*returnsMode) {
        return lineReturns(count, way);
    }
    return idle(pid, number);
}
