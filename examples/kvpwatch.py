#!/usr/bin/env python3
"""kvpwatch.py: examples/kvpwatch in Python, on the tembrolink module. It
plays the key-value store's client (kvp): asks the co-processor one thing,
then prints the frames of kvp's standing type as they come, from its own
select loop, until it has seen COUNT of them.

    kvpwatch.py [-d DIR] [-n COUNT] [-w MS]

Exit status: 0 the reply and COUNT frames came, 2 one of them did not come
within MS milliseconds (or bad use), 1 an error."""

import argparse
import errno
import select
import sys

import tembrolink

# A request of the key-value store's client; the co-processor answers it
# with its type ^ tembrolink.REPLY_BIT.
KVP_STATUS_REQUEST = 0x1402

KIND_NAMES = {
    tembrolink.Kind.STANDING: "standing",
    tembrolink.Kind.LATE_REPLY: "late reply",
    tembrolink.Kind.MALFORMED: "malformed",
}


def show(what, message):
    print("%s 0x%04X, %u bytes:%s" % (what, message.type, len(message.payload),
                                      "".join(" %02x" % byte for byte in message.payload)),
          flush=True)


def watch(link, count, wait_ms):
    try:
        show("reply", link.request(KVP_STATUS_REQUEST, b"status", timeout_ms=wait_ms))
    except tembrolink.Error as error:
        print("kvpwatch: request: %s" % error.strerror, file=sys.stderr)
        return 2 if error.errno == errno.ETIMEDOUT else 1
    print("listening", flush=True)
    seen = 0
    while seen < count:
        # The descriptor shows frames kept while the request waited, too.
        readable, _, _ = select.select([link], [], [], wait_ms / 1000)
        if not readable:
            print("kvpwatch: no standing frame within %d ms" % wait_ms, file=sys.stderr)
            return 2
        while seen < count:
            message = link.receive(timeout_ms=0)
            if message is None:
                break
            show(KIND_NAMES.get(message.kind, "frame"), message)
            seen += message.kind == tembrolink.Kind.STANDING
    return 0


def main():
    parser = argparse.ArgumentParser(prog="kvpwatch.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("-d", metavar="DIR", help="socket directory (default: the daemon's)")
    parser.add_argument("-n", metavar="COUNT", type=int, default=1)
    parser.add_argument("-w", metavar="MS", type=int, default=5000)
    options = parser.parse_args()
    if options.n < 0 or not 0 <= options.w <= 3600000:
        parser.error("COUNT from 0, MS from 0 to 3600000")
    try:
        link = tembrolink.Link("kvp", options.d)
    except tembrolink.Error as error:
        print("kvpwatch: cannot open kvp: %s" % error.strerror, file=sys.stderr)
        return 1
    with link:
        return watch(link, options.n, options.w)


if __name__ == "__main__":
    sys.exit(main())
