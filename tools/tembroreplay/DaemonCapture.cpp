#include "tools/tembroreplay/DaemonCapture.h"

#include <algorithm>

#include "protocol/CaptureReader.h"

namespace {
// How long a read waits before it looks for a stop.
constexpr int kReadSliceMs = 50;
}  // namespace

DaemonCapture::~DaemonCapture() {
    stop();
}

std::string DaemonCapture::open(const std::string& path) {
    std::string error;
    if (!monitor.open(path, tembro::monitor::kCapture, error)) {
        return error;
    }
    thread = std::thread([this] { run(); });
    return "";
}

void DaemonCapture::run() {
    CaptureReader reader;
    std::vector<uint8_t> chunk(65536);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                return;
            }
        }
        const long n = monitor.receive(chunk.data(), chunk.size(), kReadSliceMs);
        if (n == MonitorConnection::kNothing) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (n <= 0) {
            broken = "the daemon's monitor ended the capture";
            changed.notify_all();
            return;
        }
        const bool readable = reader.read(chunk.data(), static_cast<size_t>(n),
                                          [&](const tembro::capture::Record& r) {
                                              if (r.isLostNote()) {
                                                  lostRecords += r.lost();
                                                  return;
                                              }
                                              SessionRecord record;
                                              record.wallMicros = r.wallMicros;
                                              record.direction = r.direction;
                                              record.client = r.client;
                                              record.outcome = r.outcome;
                                              record.bytes.assign(r.bytes, r.bytes + r.length);
                                              kept.push_back(std::move(record));
                                          });
        if (!readable) {
            broken = std::string("the daemon's capture cannot be read: ") + reader.fault();
        }
        changed.notify_all();
        if (!readable) {
            return;
        }
    }
}

long DaemonCapture::waitForBytes(const std::vector<uint8_t>& bytes, size_t from,
                                 Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t looked = from;
    for (;;) {
        for (; looked < kept.size(); ++looked) {
            if (kept[looked].bytes == bytes) {
                return static_cast<long>(looked);
            }
        }
        if (!broken.empty() || Clock::now() >= deadline) {
            return -1;
        }
        changed.wait_until(lock, deadline);
    }
}

bool DaemonCapture::waitForCount(const std::function<bool(const SessionRecord&)>& counted,
                                 size_t count, size_t from, Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, deadline, [&] {
        size_t found = 0;
        for (size_t i = from; i < kept.size() && found < count; ++i) {
            found += counted(kept[i]);
        }
        return found >= count || !broken.empty();
    });
}

std::vector<SessionRecord> DaemonCapture::records(size_t from, size_t to) const {
    std::lock_guard<std::mutex> lock(mutex);
    to = std::min(to, kept.size());
    if (from >= to) {
        return {};
    }
    return std::vector<SessionRecord>(kept.begin() + static_cast<ptrdiff_t>(from),
                                      kept.begin() + static_cast<ptrdiff_t>(to));
}

uint64_t DaemonCapture::lost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lostRecords;
}

std::string DaemonCapture::fault() const {
    std::lock_guard<std::mutex> lock(mutex);
    return broken;
}

void DaemonCapture::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    if (thread.joinable()) {
        thread.join();
    }
}
