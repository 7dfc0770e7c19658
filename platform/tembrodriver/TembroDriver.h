#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/tembrodriver/DriverLine.h"
#include "platform/tembrodriver/DriverOptions.h"

struct fuse;
struct fuse_pollhandle;

// A stand-in of the co-processor's serial driver: one file, served through
// FUSE from a fresh temporary directory, that behaves as the controller's
// driver file does. It is not a terminal (every terminal request fails with
// ENOTTY), never blocks, and takes three private requests:
//   314  drop the bytes held for reading
//   628  set the line rate (the rate is the request's argument value)
//   1256 the bytes held for reading, as the request's result value (a FUSE
//        file cannot write through a request number that encodes no size)
// Reads and writes go through a DriverLine paced at the line rate; the far
// end of the line, the co-processor's side, is a socket descriptor that the
// owner reads and writes.
class TembroDriver {
  public:
    explicit TembroDriver(const DriverOptions& options = {});
    ~TembroDriver();

    TembroDriver(const TembroDriver&) = delete;
    TembroDriver& operator=(const TembroDriver&) = delete;

    // Mounts the file system and starts the line. On failure (no /dev/fuse,
    // mount refused) returns false and sets `error`.
    bool open(std::string* error = nullptr);
    // Unmounts, stops the threads and closes the far end. Openers of the
    // file get errors from then on.
    void close();

    // The driver file, inside the mount.
    const std::string& path() const { return filePath_; }
    // The co-processor's end of the line, non-blocking; owned by this object.
    int farEnd() const { return farEnd_; }

    DriverCounters counters() const { return line_.counters(); }
    // Forgets what the transmit queue holds, as a restarted far end would
    // never see it.
    void dropQueued() { line_.dropQueued(); }
    // A driver that has failed (its device reset, its hardware gone): while
    // set, opening the file, reading, writing and its requests fail with EIO,
    // and poll, where the file has it, reports an error and a hang-up.
    void setFailing(bool failing);

  private:
    class Far;
    friend struct TembroDriverOps;

    void serveLoop();
    void lineLoop();
    void wakeLine();
    // Wakes every poll waiting on the file.
    void notifyPollers();
    void keepPollHandle(uint64_t handle, fuse_pollhandle* ph);
    void dropPollHandle(uint64_t handle);

    const DriverOptions options_;
    DriverLine line_;
    std::string mountDir_;
    std::string filePath_;
    fuse* fuse_ = nullptr;
    bool mounted_ = false;
    int farEnd_ = -1;
    int lineEnd_ = -1;
    int stopEvent_ = -1;
    int lineEvent_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failing_{false};
    std::atomic<uint64_t> nextHandle_{1};
    std::thread server_;
    std::thread lineThread_;

    std::mutex pollMutex_;
    std::map<uint64_t, fuse_pollhandle*> pollHandles_;
};
