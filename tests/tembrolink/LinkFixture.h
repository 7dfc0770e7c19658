#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tembrolink.h>
#include "tests/e2e/support/ClientsFixture.h"
#include "tests/support/ChildProcess.h"

namespace tembro::test {

// Generous bound for what must come: the daemon may run under an emulator or
// a sanitizer on a loaded machine.
inline constexpr int kLinkWaitMs = 30000;

std::vector<uint8_t> payloadOf(const tembrolink_message& message);

// A client of the library, closed when the test ends.
class Link {
  public:
    explicit Link(const char* client, const char* dir = nullptr) {
        opened = tembrolink_open(client, dir, &handle);
    }
    ~Link() { tembrolink_close(handle); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    tembrolink* operator*() const { return handle; }

    int opened;
    tembrolink* handle = nullptr;
};

// A request on a thread of its own, for a test that has one wait while it
// does something else: started at construction, joined by result() (or at
// the end).
class WaitingRequest {
  public:
    WaitingRequest(tembrolink* link, uint16_t type, std::vector<uint8_t> payload = {},
                   int timeoutMs = kLinkWaitMs);
    ~WaitingRequest();
    WaitingRequest(const WaitingRequest&) = delete;
    WaitingRequest& operator=(const WaitingRequest&) = delete;

    // Its result, once it has ended.
    int result();
    // Its reply, once it has ended with one.
    const tembrolink_message& reply();

  private:
    int outcome = 1;
    tembrolink_message answer{};
    std::thread thread;
};

// The daemon against the simulator for the library's clients, on the
// built-in socket directory.
class LinkFixture : public ClientsFixture {
  protected:
    void TearDown() override;

    // The daemon with nobody else playing its clients: the library's sockets
    // are bound first, so the daemon finds them when it starts.
    void startDaemonFor(std::initializer_list<const Link*> links);

    // The process that runs the daemon (the emulator's, on a cross build).
    pid_t daemonPid() const;
    // Stops the daemon's process (SIGSTOP) until continueDaemon, or the end
    // of the test: it takes nothing from its sockets meanwhile.
    void stopDaemon();
    void continueDaemon();
    // Whether the daemon is stopped still: the kernel continues a stopped
    // process whose process group its last outside parent left (a shell
    // that ended beside a run of tests in the background).
    bool daemonIsStopped() const;
    // Ends the daemon (SIGTERM) and waits until it has gone; then a new one
    // may start (startAgain), which is waited for until it reads frames and
    // its sockets are bound.
    void endDaemon();
    void startAgain();

  private:
    bool stopped = false;
    // The daemon started last, when it was started again.
    std::unique_ptr<ChildProcess> again;
};

}  // namespace tembro::test
