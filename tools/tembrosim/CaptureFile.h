#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "protocol/LinkCapture.h"

// A pcap file of the link as the simulator sees it, in the daemon's capture
// format (tembro::capture), so both sides of the line read alike in a
// packet analyser. Every record is flushed at once. Thread-safe.
class CaptureFile {
  public:
    CaptureFile() = default;
    ~CaptureFile();

    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Creates `path` and writes the file header; false with `error` set.
    bool open(const std::string& path, std::string* error);
    // One record of `length` line bytes, stamped with the wall clock now.
    void record(tembro::capture::Direction direction, tembro::capture::Outcome outcome,
                const uint8_t* bytes, size_t length);

  private:
    std::mutex mutex;
    std::FILE* file = nullptr;
};
