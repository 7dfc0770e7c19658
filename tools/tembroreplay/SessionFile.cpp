/*
 * Walks a capture with libpcap and turns each record of the line into an owned SessionRecord, in
 * file order. A record is kept after a chain of checks, and the first check that fails ends the
 * read through one lambda, which empties the result and sets its error. The direction and outcome
 * of a record tell which end of the line could have written it. Two flags gather that over the
 * whole file, and after the last record they decide where the capture was taken, or that it mixes
 * both ends and is refused.
 */
#include "tools/tembroreplay/SessionFile.h"

#include <pcap/pcap.h>

#include <memory>

#include "protocol/CaptureCodec.h"

namespace {

using tembro::capture::Direction;
using tembro::capture::Outcome;

enum class End { Daemon, Coprocessor, Neither };

// Which end of the line writes records of this direction and outcome.
// Without a default, the compiler asks for every new outcome here; a value
// of a newer writer that no case names is nobody's.
End writerOf(Direction direction, Outcome outcome) {
    // A direction that is neither of the two, such as Note, leaves both false, and the
    // conditionals below then end at Neither.
    const bool from = direction == Direction::FromCoprocessor;
    const bool to = direction == Direction::ToCoprocessor;
    switch (outcome) {
        case Outcome::Delivered:
        case Outcome::HeaderRejected:
        case Outcome::CutShort:
            return from ? End::Daemon : to ? End::Coprocessor : End::Neither;
        case Outcome::NoCallback:
        case Outcome::ClientQueueFull:
        case Outcome::ClientAbsent:
        case Outcome::NotForwarded:
        case Outcome::Queued:
            return from ? End::Daemon : End::Neither;
        case Outcome::Sent:
        case Outcome::WriteGivenUp:
            return from ? End::Coprocessor : to ? End::Daemon : End::Neither;
        case Outcome::LinkDown:
            return to ? End::Daemon : End::Neither;
        case Outcome::LineGone:
        case Outcome::LineBack:
            return direction == Direction::Note ? End::Daemon : End::Neither;
        // read() takes the notes of lost records out before it asks, so a record that still comes
        // here with this outcome is refused.
        case Outcome::LostRecords:
            return End::Neither;
    }
    return End::Neither;
}

// Client numbers are 1 + the index in kAll, so this count is also the highest valid number.
constexpr uint8_t kClients = sizeof tembro::clients::kAll / sizeof tembro::clients::kAll[0];

}  // namespace

SessionFile::Contents SessionFile::read(const std::string& path) {
    Contents contents;
    // Drops what was read so far, so that a refused file hands out no part of its records, and
    // returns a copy that the caller can return in turn.
    auto refuse = [&](const std::string& why) {
        contents.records.clear();
        contents.lostRecords = 0;
        contents.error = path + ": " + why;
        return contents;
    };
    char reason[PCAP_ERRBUF_SIZE] = "";
    // The deleter closes the capture on each way out, refusals included. Asking for microseconds
    // makes libpcap scale the time stamps of nanosecond files, so tv_usec below holds
    // microseconds.
    const std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, reason),
        pcap_close);
    if (!capture) {
        return refuse(std::string("not a capture that can be read (") + reason + ")");
    }
    const int linkType = pcap_datalink(capture.get());
    if (linkType != static_cast<int>(tembro::capture::kLinkType)) {
        return refuse("not a capture of the link (link type " + std::to_string(linkType) +
                      ", not " + std::to_string(tembro::capture::kLinkType) + ")");
    }
    bool daemonEnd = false;
    bool coprocessorEnd = false;
    // Counts from 1 and includes the notes of lost records, so a number in a message is the place
    // in the file, not in contents.records.
    for (size_t number = 1;; ++number) {
        pcap_pkthdr* head = nullptr;
        const unsigned char* data = nullptr;
        const int next = pcap_next_ex(capture.get(), &head, &data);
        // For a file, this value is its regular end. A record read gives 1, and what is left is a
        // read error, such as a truncated last record.
        if (next == PCAP_ERROR_BREAK) {
            break;
        }
        const std::string record = "record " + std::to_string(number) + ": ";
        if (next != 1) {
            return refuse("cut short in the middle of " + record.substr(0, record.size() - 2) +
                          " (" + pcap_geterr(capture.get()) + ")");
        }
        if (head->caplen < head->len) {
            return refuse(record + "cut to the capture's snapshot length (" +
                          std::to_string(head->caplen) + " of " + std::to_string(head->len) +
                          " bytes)");
        }
        tembro::capture::Record read;
        const char* fault = nullptr;
        if (!tembro::capture::parsePseudoHeader(data, head->caplen, &read, &fault)) {
            return refuse(record + fault);
        }
        if (read.isLostNote()) {
            contents.lostRecords += read.lost();
            continue;
        }
        const End end = writerOf(read.direction, read.outcome);
        if (end == End::Neither) {
            return refuse(record + "outcome " + std::to_string(static_cast<int>(read.outcome)) +
                          " is none that a capture of the link gives for direction " +
                          std::to_string(static_cast<int>(read.direction)));
        }
        if (read.direction == Direction::Note && read.client != 0) {
            return refuse(record + "a note of the line's going or return that names a client");
        }
        // awayMs() reads four bytes without looking at the size, so a return note of another
        // length must not get past here.
        if (read.outcome == Outcome::LineBack && read.length != 4) {
            return refuse(record + "a note of the line's return without its time away");
        }
        if (read.client > kClients) {
            return refuse(record + "client " + std::to_string(read.client) +
                          " is none of the daemon's");
        }
        (end == End::Daemon ? daemonEnd : coprocessorEnd) = true;
        SessionRecord kept;
        kept.wallMicros = static_cast<uint64_t>(head->ts.tv_sec) * 1000000u +
                          static_cast<uint64_t>(head->ts.tv_usec);
        kept.direction = read.direction;
        kept.client = read.client;
        kept.outcome = read.outcome;
        // libpcap may reuse its buffer at the next pcap_next_ex, so the record takes its own copy
        // of the bytes.
        kept.bytes.assign(read.bytes, read.bytes + read.length);
        contents.records.push_back(std::move(kept));
    }
    if (daemonEnd && coprocessorEnd) {
        return refuse(
            "records of both ends of the line, the daemon's and the co-processor's: replay a "
            "capture of one end");
    }
    // A file without records of the line sets neither flag and counts as the daemon's, with no
    // error.
    contents.recordedAt = coprocessorEnd ? RecordedAt::Coprocessor : RecordedAt::Daemon;
    return contents;
}
