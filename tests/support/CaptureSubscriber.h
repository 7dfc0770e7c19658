#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "protocol/CaptureCodec.h"

// One subscriber of the daemon's capture, as `tembroclient capture -w
// /dev/null` would be, on a thread of its own: it reads the pcap stream as
// fast as it comes and counts its records and the records the daemon said
// it lost; and hands each record to a sink, when it has one.
class CaptureSubscriber {
  public:
    // A record of the line (not a note), on the subscriber's thread.
    using Sink = std::function<void(const tembro::capture::Record& record)>;

    CaptureSubscriber() = default;
    ~CaptureSubscriber();

    CaptureSubscriber(const CaptureSubscriber&) = delete;
    CaptureSubscriber& operator=(const CaptureSubscriber&) = delete;

    // Connects to the monitor socket at `path` and subscribes; false with
    // `error` set when the daemon refuses.
    bool start(const std::string& path, std::string* error, Sink sink = {});
    void stop();

    uint64_t records() const { return records_; }
    uint64_t lost() const { return lost_; }

  private:
    void run();

    int fd = -1;
    Sink sink;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Word-sized, so that the 32-bit target counts without libatomic.
    std::atomic<size_t> records_{0};
    std::atomic<size_t> lost_{0};
};
