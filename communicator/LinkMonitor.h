#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TembroClient.h"
#include "TembroCommunicator.h"
#include "WakeupEvent.h"

// The daemon's monitor socket (tembro::monitor): its counters for whoever
// asks, and the link's capture for at most a few subscribers, served from a
// thread of its own so that neither a slow peer nor a burst of records ever
// holds up the threads that move frames.
//
// Access: the socket is a unix stream socket created mode 0660 and handed
// to the group tembro::kClientGroupName, as the clients' sockets are, so
// only the daemon's user and that group can connect; a peer is also checked
// by its credentials (root, the daemon's user, or a member of that group),
// which holds even should the file's mode be widened. A peer has
// tembro::monitor::kCommandWaitMs to send its command.
//
// Each subscriber has a bounded queue of its own: a record that does not fit
// is dropped for that subscriber alone, and the count of what was dropped
// reaches it as a LostRecords note before the next record that fits.
class LinkMonitor {
  public:
    // Bytes queued for one subscriber, beyond what its socket holds.
    static constexpr size_t kSubscriberQueue = 64 * 1024;

    LinkMonitor(std::string socketPath, TembroCommunicator& link);
    ~LinkMonitor();

    LinkMonitor(const LinkMonitor&) = delete;
    LinkMonitor& operator=(const LinkMonitor&) = delete;

    // A client whose counters are reported, under `name`, which also gives
    // its number in the capture. Before `start`.
    void addClient(const char* name, TembroClient& client);
    // Binds the socket and starts the thread. On failure prints why and
    // returns false: the link runs on without a monitor.
    bool start();
    void stop();

    // The counters, one "NAME VALUE" line each.
    std::string countersText() const;

  private:
    struct Peer {
        enum class State { AwaitingCommand, Answering, Capturing };
        int fd = -1;
        State state = State::AwaitingCommand;
        std::string command;
        uint64_t deadline_ms = 0;
        std::vector<unsigned char> out;
        size_t outSent = 0;
        uint32_t lost = 0;
    };

    void run();
    void accept();
    bool allowed(int fd) const;
    // Reads what the peer sent; false when it is to be closed.
    bool readFrom(Peer& peer);
    void answer(Peer& peer);
    // Hands new records to every subscriber, as far as their queues allow.
    void distribute(const std::vector<unsigned char>& records, uint32_t droppedBefore);
    // Writes what the peer's socket takes; false when it is to be closed.
    bool flush(Peer& peer);
    void close(Peer& peer);
    int subscribers() const;

    std::string socketPath;
    TembroCommunicator& link;
    std::vector<std::pair<std::string, const TembroClient*>> clients;
    int listenFd = -1;
    long clientGid = -1;
    std::vector<Peer> peers;
    std::thread thread;
    WakeupEvent stopSignal;
};
