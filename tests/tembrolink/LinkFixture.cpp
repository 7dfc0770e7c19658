/*
 * Supplies what the library tests run on: a request that waits on its own thread, and a fixture
 * that can freeze, end and restart the daemon. The inherited daemon is the first process; once a
 * restart has filled `again`, pid lookups and stops go to that one instead. Clients are opened
 * first and the daemon started after them, and a frozen daemon is continued before teardown stops
 * anything.
 */
#include "tests/tembrolink/LinkFixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/TembroConfig.h"
#include "protocol/ClientTable.h"

namespace tembro::test {

namespace {

// Whether a bound socket is behind `path` (connecting sends nothing).
bool socketIsLive(const std::string& path) {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A missing file fails with ENOENT and a file whose socket is closed with ECONNREFUSED, so a
    // leftover file does not count as live.
    const bool live = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(probe);
    return live;
}

}  // namespace

std::vector<uint8_t> payloadOf(const tembrolink_message& message) {
    return std::vector<uint8_t>(message.payload, message.payload + message.length);
}

WaitingRequest::WaitingRequest(tembrolink* link, uint16_t type, std::vector<uint8_t> payload,
                               int timeoutMs)
    : thread([this, link, type, payload = std::move(payload), timeoutMs] {
          // The thread is the last member of the class, so outcome and answer are initialised
          // before this can write to them.
          outcome =
              tembrolink_request(link, type, payload.data(), payload.size(), timeoutMs, &answer);
      }) {}

WaitingRequest::~WaitingRequest() {
    // result() may have joined already, and a second join would throw; destroying a thread still
    // joinable would end the program.
    if (thread.joinable()) {
        thread.join();
    }
}

int WaitingRequest::result() {
    if (thread.joinable()) {
        thread.join();
    }
    return outcome;
}

const tembrolink_message& WaitingRequest::reply() {
    result();
    return answer;
}

void LinkFixture::TearDown() {
    // A stopped process acts on SIGTERM only once it is continued, so this comes before any stop.
    continueDaemon();
    if (again) {
        if (HasFailure()) {
            for (const std::string& line : again->output().lines()) {
                std::cerr << "daemon again| " << line << "\n";
            }
        }
        again->stop();
    }
    ClientsFixture::TearDown();
}

void LinkFixture::startDaemonFor(std::initializer_list<const Link*> links) {
    for (const Link* link : links) {
        // A failed ASSERT returns from this function alone: the daemon is not started, and the
        // caller has to look at HasFatalFailure().
        ASSERT_EQ(0, link->opened) << tembrolink_strerror(link->opened);
    }
    ClientsFixture::startDaemon({});
}

pid_t LinkFixture::daemonPid() const {
    return again ? again->pid() : daemon.pid();
}

void LinkFixture::stopDaemon() {
    ASSERT_EQ(0, kill(daemonPid(), SIGSTOP));
    // Set before the wait, so that TearDown continues the daemon even when the deadline below
    // fails the test.
    stopped = true;
    // The signal is delivered in its own time: until every thread has
    // stopped.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!daemonIsStopped()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon did not stop";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool LinkFixture::daemonIsStopped() const {
    // "T" in /proc/PID/stat, after the name in parentheses.
    std::ifstream stat("/proc/" + std::to_string(daemonPid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name may itself hold parentheses, hence the last one: in "42 (x) T 1" it is at 5, and
    // the three characters from there are ") T". An empty line, as when the process is gone, gives
    // false.
    const size_t name = line.rfind(')');
    return name != std::string::npos && line.compare(name, 3, ") T") == 0;
}

void LinkFixture::continueDaemon() {
    if (stopped) {
        kill(daemonPid(), SIGCONT);
        stopped = false;
    }
}

void LinkFixture::endDaemon() {
    if (again) {
        again->stop();
    } else {
        daemon.stop();
    }
}

void LinkFixture::startAgain() {
    again = std::make_unique<ChildProcess>();
    ASSERT_TRUE(again->start("tembrocommd", {}, {{"STOWAGE_DIR", store.path()}}));
    // Reads frames: a probe frame nobody takes is reported.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool reading = false;
    while (!reading && std::chrono::steady_clock::now() < deadline) {
        // Sent anew each round, because a frame sent before the daemon reads may be lost.
        ASSERT_TRUE(sim->sendFrame(0x0FFF, {}));
        reading = again->output()
                      .waitFor("no callback for type 0FFF", std::chrono::seconds(1))
                      .has_value();
    }
    ASSERT_TRUE(reading) << "the daemon started again never read a frame";
    for (const LocalClient& client : clients::kAll) {
        while (!socketIsLive(client.daemonSocketPath(kTembroSocketDir))) {
            // The deadline is the one set before the probe frames, shared by all the sockets.
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << client.name;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace tembro::test
