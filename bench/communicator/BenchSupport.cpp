/*
 * Gets a benchmark from nothing to a daemon that answers, and supplies the small helpers used on
 * the way. The environment decides which daemon runs, under which launcher and in which directory,
 * with defaults where a variable is unset. startDaemonWithClients ties the steps together: start
 * the process, bind a socket per client table entry, then ask through the first until a reply
 * comes. The file readers treat a missing file as empty, and the priority helpers report a refusal
 * instead of failing.
 */
#include "bench/communicator/BenchSupport.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/TembroConfig.h"
#include "protocol/ClientTable.h"
#include "protocol/FrameCodec.h"

namespace bench {

std::vector<uint8_t> frame(uint16_t type, size_t payload) {
    // The counting bytes wrap at 256, so a 1280-byte payload holds the run 0 to 255 five times.
    std::vector<uint8_t> bytes(payload);
    for (size_t i = 0; i < payload; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return tembro::frame::encode(type, bytes);
}

std::string binaryDir() {
    char self[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. On
    // failure it is empty, and so is the directory.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
    return exe.substr(0, exe.rfind('/'));
}

std::vector<std::string> daemonCommand(const std::string& daemon) {
    std::vector<std::string> command;
    if (const char* launcher = std::getenv("TEMBRO_BENCH_DAEMON_LAUNCHER")) {
        // Split at white space only: quotes have no effect, so a launcher argument cannot contain
        // a space.
        std::istringstream words(launcher);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    command.push_back(daemon);
    return command;
}

std::vector<std::string> daemonUnderTest() {
    const char* daemon = std::getenv("TEMBRO_BENCH_DAEMON");
    return daemonCommand(daemon ? daemon : binaryDir() + "/tembrocommd");
}

Scratch makeScratch() {
    const char* dir = std::getenv("TEMBRO_BENCH_SCRATCH");
    Scratch scratch{dir ? dir : "/tmp", ""};
    scratch.flags = scratch.dir + "/bench-flags";
    // The parent comes before the flag directory inside it. Results are not checked, because a
    // directory left by an earlier run makes mkdir fail harmlessly.
    mkdir(scratch.dir.c_str(), 0755);
    mkdir(scratch.flags.c_str(), 0755);
    mkdir(kTembroSocketDir, 0755);
    return scratch;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

std::string firstLineOf(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

size_t countLines(const std::string& file, const std::string& needle) {
    std::ifstream in(file);
    size_t n = 0;
    // Counts lines, not matches: a line with the needle twice adds one.
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos)
            ++n;
    }
    return n;
}

void startClients(std::vector<std::unique_ptr<DaemonClient>>& clients) {
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        // The client is added before its socket is opened and stays even if that fails, so that
        // indexes into the vector keep matching the client table.
        clients.push_back(std::make_unique<DaemonClient>());
        if (!clients.back()->open(client.ownSocketPath(kTembroSocketDir),
                                  client.daemonSocketPath(kTembroSocketDir)))
            std::printf("cannot bind the socket of %s\n", client.name);
    }
}

bool waitUntilUp(DaemonClient& client) {
    // The sleeps alone spread the 150 tries over 15 s; time spent waiting inside exchange comes on
    // top.
    for (int i = 0; i < 150; ++i) {
        if (client.exchange(frame(0x0100, 0), 100))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Pass `clients` empty: new ones are appended, and the one asked is clients[0]. If the daemon
// stays silent, the process and clients are left as they are for the caller to deal with.
bool startDaemonWithClients(DaemonProcess& daemon,
                            std::vector<std::unique_ptr<DaemonClient>>& clients,
                            const std::vector<std::string>& command, const std::string& flagDir,
                            const std::string& logPath, std::string* why) {
    if (!daemon.start(command, flagDir, logPath)) {
        *why = "cannot start " + joined(command);
        return false;
    }
    startClients(clients);
    if (!waitUntilUp(*clients[0])) {
        *why = "the daemon did not answer; see " + logPath;
        return false;
    }
    return true;
}

bool raiseToRealTime() {
    sched_param realTime{};
    // The lowest SCHED_FIFO priority is enough, since any real-time thread runs ahead of ordinary
    // ones.
    realTime.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
}

bool asRealTimeReader(const std::function<void()>& body) {
    int policy = 0;
    sched_param saved{};
    // Saved before raising, so the thread gets back exactly the policy and priority it came with.
    // The body runs even when raising is refused.
    pthread_getschedparam(pthread_self(), &policy, &saved);
    const bool raised = raiseToRealTime();
    body();
    if (raised)
        pthread_setschedparam(pthread_self(), policy, &saved);
    return raised;
}

std::string number(double value, int decimals, bool withSign) {
    if (std::isnan(value))
        return "-";
    char text[32];
    // With a sign, 0.1254 to three decimals becomes "+0.125".
    std::snprintf(text, sizeof text, withSign ? "%+.*f" : "%.*f", decimals, value);
    return text;
}

}  // namespace bench
