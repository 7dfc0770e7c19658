#!/usr/bin/env python3
"""Records the replay corpus of tests/sessions: each session a real run of a
build's daemon against its simulator and client processes, captured as the
daemon sees it (`tembroclient capture -w`).

    tests/sessions/record.py BUILD_DIR [SESSION...]

BUILD_DIR is a tree configured with scratch paths (make check's
build/native); its daemon's device path and socket directory are used, so
nothing else may run the daemon there meanwhile. Without SESSION names every
session is recorded again. Each session writes NAME.pcap and NAME.txt (what
it shows, then "device: ..." where it runs in the emulated controller:
which client processes the guest starts, "listening" or "stopped" while it
plays); a session recorded as a fault that has since been mended has, beside
it, NAME.mended (the counts today's daemon gives: CLIENT COUNT OUTCOME).

A new session is a function below that drives the run and returns its
description, and its name in SESSIONS.
"""

import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = 10.0

# The capture format (protocol/LinkCapture.h).
GLOBAL_HEADER = 24
RECORD_HEADER = 16
FROM_COPROCESSOR = 0
QUEUED = 11
CLIENT_QUEUE_FULL = 4


class Program:
    """A program of the build, its output lines collected."""

    def __init__(self, argv, env=None, stdin=None):
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen(
            argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=env, text=True, bufsize=1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, needle, after=0, timeout=WAIT):
        """The index of the first line at or after `after` holding `needle`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for index in range(after, len(self.lines)):
                    if needle in self.lines[index]:
                        return index
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError("no line with %r in %s:\n%s" % (
                        needle, self.process.args[0], "\n".join(self.lines[-20:])))
                self.changed.wait(left)

    def count(self):
        with self.changed:
            return len(self.lines)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        self.process.wait(timeout=WAIT)
        self.reader.join(timeout=WAIT)


class Run:
    """The daemon against the simulator, with a capture of the link."""

    def __init__(self, build, coprocessor_capture=None):
        self.coprocessor_capture = coprocessor_capture
        self.bin = os.path.join(build, "bin")
        cache = read_cache(os.path.join(build, "CMakeCache.txt"))
        self.link = cache["TEMBRO_DEVICE_PATH"]
        self.sockets = cache["TEMBRO_SOCKET_DIR"]
        self.scratch = tempfile.TemporaryDirectory(prefix="tembro-rec")
        self.capture_path = os.path.join(self.scratch.name, "capture.pcap")
        self.clients = []
        self.probe = 0x0F00

    def __enter__(self):
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        os.makedirs(self.sockets, exist_ok=True)
        env = dict(os.environ, STOWAGE_DIR=os.path.join(self.scratch.name, "stowage"))
        pcap = ["--pcap", self.coprocessor_capture] if self.coprocessor_capture else []
        self.sim = Program([self.tool("tembrosim")] + pcap + [self.link], stdin=subprocess.PIPE)
        self.sim.wait_for("ready ")
        self.daemon = Program([self.tool("tembrocommd")], env=env)
        deadline = time.monotonic() + WAIT
        while subprocess.call([self.tool("tembroclient"), "stats"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon did not answer")
            time.sleep(0.05)
        self.mark()
        self.capture = Program([self.tool("tembroclient"), "capture", "-w", self.capture_path])
        wait_until(lambda: os.path.exists(self.capture_path)
                   and os.path.getsize(self.capture_path) >= GLOBAL_HEADER)
        return self

    def __exit__(self, *failure):
        for client in self.clients:
            if client.process.poll() is None:
                client.process.send_signal(signal.SIGCONT)
            client.stop()
        for program in ("capture", "daemon", "sim"):
            if hasattr(self, program):
                getattr(self, program).stop()
        self.scratch.cleanup()

    def tool(self, name):
        return os.path.join(self.bin, name)

    def send(self, command):
        self.sim.process.stdin.write(command + "\n")
        self.sim.process.stdin.flush()

    def mark(self):
        """A frame nobody takes, sent until the daemon reports it: all that
        came before it has been dispatched. Its type."""
        self.probe += 1
        expected = "no callback for type %04X" % self.probe
        for _ in range(int(WAIT)):
            after = self.daemon.count()
            self.send("send %04X" % self.probe)
            try:
                self.daemon.wait_for(expected, after, timeout=1.0)
                return self.probe
            except RuntimeError:
                continue
        raise RuntimeError("the daemon never read " + expected)

    def listen(self, client):
        """A client process that prints what it is sent, bound before this returns."""
        path = os.path.join(self.sockets, "tc_2_" + client)
        if os.path.exists(path):
            os.unlink(path)  # left by a process that was killed
        program = Program([self.tool("tembroclient"), "-l", client])
        wait_until(lambda: os.path.exists(path))
        self.clients.append(program)
        return program

    def request(self, client, request, wait_ms=1000):
        """A client process sending one request, in the background."""
        program = Program([self.tool("tembroclient"), "-w", str(wait_ms), client, request])
        self.clients.append(program)
        return program

    def finish(self, name, description, device=None):
        """Ends the capture after a last mark, which it leaves out, and
        writes the session."""
        last = self.mark()
        wait_until(lambda: mark_recorded(self.capture_path, last))
        self.capture.stop(signal.SIGINT)
        records = read_records(self.capture_path)
        while records and is_frame_of(records[-1], last):
            records.pop()
        write_records(os.path.join(HERE, name + ".pcap"), records)
        write_about(name, description, device)
        if self.coprocessor_capture:
            # The simulator's own capture, without the marks.
            self.sim.stop()
            kept = [r for r in read_records(self.coprocessor_capture)
                    if len(r[2]) < 2 or r[2][0] != 0x0F]
            write_records(os.path.join(HERE, name + "-coprocessor.pcap"), kept)
            write_about(name + "-coprocessor", description + " Taken at the co-processor's end "
                        "(tembrosim --pcap): no record names a client.")


def write_about(name, description, device=None):
    with open(os.path.join(HERE, name + ".txt"), "w") as about:
        about.write(description + "\n")
        if device:
            about.write("device: " + device + "\n")


def read_cache(path):
    values = {}
    with open(path) as cache:
        for line in cache:
            if ":" in line and "=" in line and not line.startswith(("#", "//")):
                key, value = line.rstrip("\n").split("=", 1)
                values[key.split(":")[0]] = value
    return values


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out")
        time.sleep(0.01)


def read_records(path):
    """The records of a capture in this machine's byte order: (header, pseudo, bytes)."""
    with open(path, "rb") as capture:
        data = capture.read()
    records = []
    at = GLOBAL_HEADER
    while at + RECORD_HEADER <= len(data):
        length = struct.unpack_from("=I", data, at + 8)[0]
        if at + RECORD_HEADER + length > len(data):
            break
        head = data[at:at + RECORD_HEADER]
        body = data[at + RECORD_HEADER:at + RECORD_HEADER + length]
        records.append([head, bytearray(body[:4]), body[4:]])
        at += RECORD_HEADER + length
    return records


def write_records(path, records):
    header = struct.pack("=IHHIIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 147)
    with open(path, "wb") as capture:
        capture.write(header)
        for head, pseudo, body in records:
            capture.write(head + bytes(pseudo) + body)


def is_frame_of(record, frame_type):
    body = record[2]
    return len(body) >= 2 and (body[0] << 8 | body[1]) == frame_type


def mark_recorded(path, frame_type):
    return any(is_frame_of(r, frame_type) for r in read_records(path))


def late_reader_burst(run):
    kvp = run.listen("kvp")
    kvp.process.send_signal(signal.SIGSTOP)
    run.send("burst 9401 40 0102")
    run.sim.wait_for("tx-burst 40")
    run.mark()
    kvp.process.send_signal(signal.SIGCONT)
    kvp.wait_for("payload 2 bytes", timeout=WAIT)
    run.finish("late-reader-burst",
               "A burst of 40 standing frames to kvp while its process is stopped: 11 reach "
               "its socket, which then holds all it can, and 29 wait in the daemon's queue until "
               "the process reads again.",
               device="kvp stopped")


def burst_before_queue():
    """The late reader's burst as the daemon before the client queue saw it:
    what the queue now holds, it dropped at the client's full socket."""
    records = read_records(os.path.join(HERE, "late-reader-burst.pcap"))
    dropped = 0
    for record in records:
        if record[1][1] == FROM_COPROCESSOR and record[1][3] == QUEUED:
            record[1][3] = CLIENT_QUEUE_FULL
            dropped += 1
    write_records(os.path.join(HERE, "burst-before-queue.pcap"), records)
    delivered = sum(1 for r in records if r[1][1] == FROM_COPROCESSOR and r[1][3] == 0)
    with open(os.path.join(HERE, "burst-before-queue.txt"), "w") as about:
        about.write("The late reader's burst as the daemon before the client queue recorded it: "
                    "%d frames dropped at kvp's full socket, which today's daemon queues for it.\n"
                    % dropped)
    with open(os.path.join(HERE, "burst-before-queue.mended"), "w") as mended:
        mended.write("# Today's daemon keeps them in kvp's queue until the process reads.\n")
        mended.write("kvp %d delivered\n" % delivered)
        mended.write("kvp %d queued: the client's socket was full\n" % dropped)
        mended.write("kvp 0 dropped: client's queue full\n")


def noisy_line(run):
    run.listen("kvp")
    for number in range(4):
        run.send("send 9401 %02x0000" % number)
        time.sleep(0.03)
    run.send("oversize 9401")
    run.send("send 9401 040000")
    time.sleep(0.03)
    # A bit of a payload flipped on its way: delivered as it came.
    run.send("noise flip 5 3")
    run.send("send 9401 050000")
    time.sleep(0.03)
    run.send("truncate 9401 8 0600")
    time.sleep(0.3)
    run.send("send 7401 07")
    time.sleep(0.03)
    run.send("send 9401 080000")
    time.sleep(0.03)
    run.finish("noisy-line",
               "Standing frames to kvp on a noisy line: a header announcing more than a frame "
               "holds (rejected), a payload with a bit flipped, a frame cut short by the "
               "silence after it, and a frame of a type nobody takes.",
               device="kvp listening")


def pause_mid_traffic(run):
    run.listen("kvp")
    for number in range(24):
        if number == 12:
            time.sleep(1.5)
        run.send("send 9401 %02x00" % number)
        time.sleep(0.03)
    run.finish("pause-mid-traffic",
               "Standing frames to kvp every 30 ms, twelve before and twelve after a pause of "
               "1.5 s.",
               device="kvp listening")


def border_router(run):
    for number in range(3):
        after = run.sim.count()
        otbr = run.request("otbr", "beef%02x" % number, wait_ms=2000)
        run.sim.wait_for("rx 0900", after)
        run.send("send 8901 11223344%02x" % number)
        otbr.wait_for("payload")
        otbr.process.wait(timeout=WAIT)
        time.sleep(0.1)
    run.finish("border-router",
               "Three exchanges of the border router: its payload goes out as a 0x0900 request, "
               "whose 0x8900 reply ends its wait unforwarded, and the co-processor's 0x8901 "
               "data frame brings it a payload.")


def mode_selection(run):
    run.listen("kvp")
    run.send("send FEED")
    time.sleep(0.2)
    run.send("send 9401 01")
    time.sleep(0.2)
    run.send("send FEED 02")
    time.sleep(0.05)
    run.finish("mode-selection",
               "The co-processor asks for a mode selection twice (0xFEED, which no client takes: "
               "the daemon sets TC_TMB_MD_SEL), with a standing frame to kvp between.",
               device="kvp listening")


def request_timeout(run):
    run.send("silence on")
    after = run.sim.count()
    c1 = run.request("c1", "0201 0002 cafe", wait_ms=2000)
    run.sim.wait_for("rx 0201", after)
    # Past the daemon's 300 ms wait: the reply comes late, and still reaches c1.
    time.sleep(0.5)
    run.send("send 8201 cafe")
    c1.wait_for("reply type 0x8201")
    c1.process.wait(timeout=WAIT)
    run.send("silence off")
    arq = run.request("arq", "0301 0001 01")
    arq.wait_for("reply type 0x8301")
    arq.process.wait(timeout=WAIT)
    run.finish("request-timeout",
               "A request of c1 that the co-processor answers only after the daemon's 300 ms "
               "wait has run out (the late reply still reaches c1), then one of arq answered "
               "at once.")


def line_away(run):
    kvp = run.listen("kvp")

    def traffic(first):
        """c1 asks and is answered, and a standing frame reaches kvp, three times."""
        for number in range(first, first + 3):
            after = kvp.count()
            c1 = run.request("c1", "0201 0002 %02x00" % number)
            c1.wait_for("reply type 0x8201")
            c1.process.wait(timeout=WAIT)
            run.send("send 9401 %02x00" % number)
            kvp.wait_for("payload", after)
            time.sleep(0.1)

    traffic(0)
    after = run.daemon.count()
    # The simulator's command blocks while the line is away.
    run.send("unplug 1000")
    run.daemon.wait_for("TC-LINE: the line is gone", after)
    for number in range(3):
        time.sleep(0.2)
        # Dropped at once, not written: the client's own wait runs out.
        c1 = run.request("c1", "0201 0002 %02x00" % (0x10 + number), wait_ms=100)
        c1.process.wait(timeout=WAIT)
    run.sim.wait_for("line-back ")
    run.daemon.wait_for("TC-LINE: the line is back", after)
    traffic(0x20)
    run.finish("line-away",
               "The line taken away for a second (the co-processor's side unplugged, then a new "
               "line at the same path) while c1 asks: three of its requests, made while the "
               "line is gone, are not sent (link down); before and after, c1 is answered and "
               "kvp has its standing frames.")


# Recorded in a run each, in this order; "burst-before-queue" is made from
# "late-reader-burst".
SESSIONS = {
    "late-reader-burst": late_reader_burst,
    "noisy-line": noisy_line,
    "pause-mid-traffic": pause_mid_traffic,
    "border-router": border_router,
    "mode-selection": mode_selection,
    "request-timeout": request_timeout,
    "line-away": line_away,
}


# Also written as taken at the co-processor's end, NAME-coprocessor.
AT_BOTH_ENDS = {"border-router"}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    names = sys.argv[2:] or list(SESSIONS) + ["burst-before-queue"]
    for name in names:
        if name == "burst-before-queue":
            burst_before_queue()
        elif name in SESSIONS:
            # One session is kept at the co-processor's end too.
            with tempfile.TemporaryDirectory() as scratch:
                at_coprocessor = (os.path.join(scratch, "coprocessor.pcap")
                                  if name in AT_BOTH_ENDS else None)
                with Run(build, at_coprocessor) as run:
                    SESSIONS[name](run)
        else:
            sys.exit("no session " + name)
        print("recorded " + name)


if __name__ == "__main__":
    main()
