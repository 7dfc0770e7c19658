#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/CaptureCodec.h"

// Cuts a capture stream (LinkCapture.h) into its file header and records,
// however its bytes come split: a decoder that takes bytes and hands back
// one event at a time, like the frame reader. It reads nothing and writes
// nothing. A record that lies whole in the bytes given is handed over where
// it lies; one split across calls is gathered in the reader first.
//
// The format has no marker to find the way back by: after a record that no
// writer of it writes (see parseRecord), the rest of the stream cannot be
// read, and the reader answers Malformed from then on.
//
// Usage: feed what came with consume() and handle each event as it comes
// (the record is valid until the next call); call it again with the bytes
// not yet taken until it answers None. read() does that for the records
// alone.
class CaptureReader {
  public:
    enum class Start {
        FileHeader,  // a capture file, or the monitor's stream after "ok"
        Record,      // records alone, as the daemon's capture queue holds them
    };

    enum class Event {
        None,        // every byte taken; more needed
        FileHeader,  // the file header was read: fileHeader()
        Record,      // a whole record: record()
        Malformed,   // the stream cannot be read on: fault()
    };

    explicit CaptureReader(Start start = Start::FileHeader);

    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // Takes bytes from `data` until an event or their end; `*used` is the
    // count taken.
    Event consume(const unsigned char* data, size_t length, size_t* used);

    // Hands every whole record in `data` to `onRecord` (a callable taking a
    // const tembro::capture::Record&), keeping a partial one for the next
    // call; false once the stream is malformed.
    template <typename OnRecord>
    bool read(const unsigned char* data, size_t length, OnRecord&& onRecord) {
        size_t at = 0;
        for (;;) {
            size_t used = 0;
            const Event event = consume(data + at, length - at, &used);
            at += used;
            if (event == Event::None) {
                return true;
            }
            if (event == Event::Malformed) {
                return false;
            }
            if (event == Event::Record) {
                onRecord(last);
            }
        }
    }

    // Of Record.
    const tembro::capture::Record& record() const { return last; }
    // Of FileHeader: its tembro::capture::kGlobalHeaderLength bytes.
    const unsigned char* fileHeader() const { return header; }
    // Of Malformed: why; nullptr while the stream reads well.
    const char* fault() const { return why; }
    // Whether the bytes so far end inside the file header or a record.
    bool midRecord() const { return pendingLength != 0 && !handedOut; }

  private:
    // The next unit (file header or record) at the start of `data`.
    tembro::capture::Parse parse(const unsigned char* data, size_t length, size_t* used);
    Event handOut(const unsigned char* data);

    bool headerDue;
    bool broken = false;
    const char* why = nullptr;
    // A unit gathered across calls; handedOut once it has been given out,
    // and dropped at the next call.
    unsigned char pending[tembro::capture::kMaxRecordLength];
    size_t pendingLength = 0;
    bool handedOut = false;
    tembro::capture::Record last;
    const unsigned char* header = nullptr;
};
