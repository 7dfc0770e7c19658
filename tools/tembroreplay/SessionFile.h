#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tembroreplay/SessionRecord.h"

// A capture of the link read from a file, whole, before anything of it is
// played: the daemon's own (`tembroclient capture -w`), the simulator's
// (`tembrosim --pcap`), or either saved again by a packet analyser (pcap or
// pcapng, in either byte order). The file is read with libpcap and each
// record's pseudo-header with the capture codec. Refused, with one line
// that says why: a file that is no capture, a capture of another link type,
// a record that no writer of the format writes (a pseudo-header of another
// version, an outcome its direction never has, a client the daemon does not
// have, a note of the line's going or return that names a client, or one of
// its return without its time away), a record cut to a snapshot length, a
// file that ends in the middle of a record, and records of both ends of the
// line in one file.
class SessionFile {
  public:
    struct Contents {
        // The records of the line, in the file's order.
        std::vector<SessionRecord> records;
        RecordedAt recordedAt = RecordedAt::Daemon;
        // Records the daemon's monitor dropped, as its notes in the file say.
        uint64_t lostRecords = 0;
        // Why the file was refused; empty when it was read.
        std::string error;
    };

    static Contents read(const std::string& path);
};
