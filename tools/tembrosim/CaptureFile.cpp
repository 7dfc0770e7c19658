/*
 * Writes a pcap file record by record: open() puts down the global header, then each record()
 * appends a head and the line's bytes. One mutex covers both, so records from several threads do
 * not interleave.
 */
#include "tools/tembrosim/CaptureFile.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/CaptureCodec.h"

// Takes no lock, so no thread may still be recording when the object goes.
CaptureFile::~CaptureFile() {
    if (file != nullptr) {
        std::fclose(file);
    }
}

bool CaptureFile::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex);
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (error != nullptr) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
        }
        return false;
    }
    unsigned char header[tembro::capture::kGlobalHeaderLength];
    tembro::capture::writeGlobalHeader(header);
    std::fwrite(header, 1, sizeof header, file);
    std::fflush(file);
    return true;
}

void CaptureFile::record(tembro::capture::Direction direction, tembro::capture::Outcome outcome,
                         const uint8_t* bytes, size_t length) {
    using namespace tembro::capture;
    std::lock_guard<std::mutex> lock(mutex);
    // Without a successful open() a record is silently dropped, so callers need not ask whether
    // capturing is on.
    if (file == nullptr) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t micros =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    // Raw bytes longer than a frame are cut to the largest record.
    length = std::min(length, kMaxLineBytes);
    // The length was cut first, so the head announces exactly the bytes that follow. Client 0
    // stands for none.
    unsigned char head[kRecordHeadLength];
    writeRecordHead(head, micros, direction, 0, outcome, static_cast<uint32_t>(length));
    std::fwrite(head, 1, sizeof head, file);
    std::fwrite(bytes, 1, length, file);
    std::fflush(file);
}
