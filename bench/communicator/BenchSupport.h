#pragma once

// What the daemon's benchmarks share: how they start the daemon and its
// clients, the frames they send, and how they print figures.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/communicator/DaemonClient.h"
#include "bench/communicator/DaemonProcess.h"

namespace bench {

// A frame of `type` whose payload counts up from 0.
std::vector<uint8_t> frame(uint16_t type, size_t payload);

// The directory of the running program.
std::string binaryDir();
// The words of TEMBRO_BENCH_DAEMON_LAUNCHER, then `daemon`.
std::vector<std::string> daemonCommand(const std::string& daemon);
// The daemon a benchmark measures: TEMBRO_BENCH_DAEMON, or the tree's own,
// through the launcher.
std::vector<std::string> daemonUnderTest();

// Where a benchmark works: TEMBRO_BENCH_SCRATCH (or /tmp) and the flag store
// under it, made with the daemon's socket directory.
struct Scratch {
    std::string dir;
    std::string flags;
};
Scratch makeScratch();
std::string joined(const std::vector<std::string>& words);

std::string firstLineOf(const std::string& file);
// Lines of `file` that contain `needle`.
size_t countLines(const std::string& file, const std::string& needle);

// One client socket per entry of the client table, in its order.
void startClients(std::vector<std::unique_ptr<DaemonClient>>& clients);
// Asks through `client` until the daemon answers; false after 15 s.
bool waitUntilUp(DaemonClient& client);
// Starts the daemon (`command`: its path after any launcher words) with its
// flags in `flagDir` and its output in `logPath`, binds its clients and waits
// until it answers; false with `why` set when it does not.
bool startDaemonWithClients(DaemonProcess& daemon,
                            std::vector<std::unique_ptr<DaemonClient>>& clients,
                            const std::vector<std::string>& command, const std::string& flagDir,
                            const std::string& logPath, std::string* why);

// Runs `body` with the calling thread at real-time priority where the system
// allows it, so that a reader of standing frames is never kept off a CPU by
// the simulator or the daemon on a small machine: a client's socket queue
// holds only a few datagrams, and a reader that falls behind loses frames
// whatever the daemon does. Returns whether the priority was had.
bool asRealTimeReader(const std::function<void()>& body);
// Puts the calling thread at real-time priority for the rest of its life
// where the system allows it: for the simulated co-processor's writers, whose
// frames must not stall mid-way as a UART's never do. Returns whether it did.
bool raiseToRealTime();

// "-" for NaN; with its sign when asked.
std::string number(double value, int decimals, bool withSign = false);

}  // namespace bench
