"""The Python module against the real daemon and the simulated co-processor:
what the C tests ask of the library, through the module; and the module's
copy of the header held against the header."""

import errno
import os
import select
import subprocess
import sys
import threading

import pytest

import tembrolink
from conftest import WAIT_MS, WAIT_S


def test_the_module_holds_what_the_header_says():
    probe = os.environ["TEMBROLINK_HEADER_LAYOUT"]
    header = dict(line.rsplit(" ", 1) for line in
                  subprocess.run([probe], check=True, capture_output=True,
                                 text=True).stdout.splitlines())
    header = {name: int(value) for name, value in header.items()}
    records = {"tembrolink_message": tembrolink._Message,
               "tembrolink_counter": tembrolink._Counter,
               "tembrolink_handlers": tembrolink._Handlers}
    held = {}
    for name, record in records.items():
        held["sizeof(%s)" % name] = tembrolink.ctypes.sizeof(record)
        for field, _ in record._fields_:
            held["offsetof(%s.%s)" % (name, field)] = getattr(record, field).offset
    held["sizeof(tembrolink_message.kind)"] = tembrolink._Message.kind.size
    for enumeration in (tembrolink.Kind, tembrolink.Count):
        for member in enumeration:
            held["%s.%s" % (enumeration.__name__, member.name)] = int(member)
    for name in header:
        if name.isupper():
            held[name] = getattr(tembrolink, name)
    assert held == header
    assert tembrolink.version() == (header["VERSION_MAJOR"], header["VERSION_MINOR"],
                                    header["VERSION_PATCH"])


def test_a_request_gets_its_reply(rig):
    with tembrolink.Link("c1") as c1:
        rig.start_daemon()
        reply = c1.request(0x0210, b"\x11\x22\x33", timeout_ms=WAIT_MS)
        assert (reply.kind, reply.type, reply.payload, reply.flags) == (
            tembrolink.Kind.REPLY, 0x8210, b"\x11\x22\x33", 0)
        assert c1.kept == 0


def test_standing_frames_before_the_reply_are_kept_in_order(rig):
    with tembrolink.Link("kvp") as kvp:
        rig.start_daemon()
        rig.sim("silence on")
        replies = []
        requester = threading.Thread(
            target=lambda: replies.append(kvp.request(0x1402, b"\x05", timeout_ms=WAIT_MS)))
        requester.start()
        rig.wait_received(1)
        rig.sim("send 9401 a1")
        rig.sim("send 9401 a2")
        rig.sim("send 9402 05")
        requester.join()
        assert (replies[0].type, replies[0].payload) == (0x9402, b"\x05")
        assert kvp.kept == 2
        for expected in (b"\xa1", b"\xa2"):
            standing = kvp.receive(timeout_ms=0)
            assert (standing.kind, standing.type, standing.payload) == (
                tembrolink.Kind.STANDING, tembrolink.KVP_STANDING, expected)
        assert kvp.receive(timeout_ms=0) is None


def test_a_timeout_raises_its_errno_and_the_late_reply_is_told_apart(rig):
    with tembrolink.Link("c1") as c1:
        rig.start_daemon()
        rig.sim("silence on")
        with pytest.raises(tembrolink.Error) as timed_out:
            c1.request(0x0230, b"\x42", timeout_ms=100)
        assert timed_out.value.errno == errno.ETIMEDOUT
        # Its retry is held, not sent, while the late reply may come.
        with pytest.raises(tembrolink.Error) as held:
            c1.request(0x0230, b"\x43", timeout_ms=100)
        assert held.value.errno == errno.EAGAIN
        assert "not sent" in held.value.strerror
        rig.sim("send 8230 42")
        late = c1.receive(timeout_ms=WAIT_MS)
        assert (late.kind, late.type, late.payload) == (tembrolink.Kind.LATE_REPLY, 0x8230, b"\x42")
        assert c1.counts() == {"kept_dropped": 0, "late_replies": 1, "not_sent": 1}


def test_the_border_router_speaks_bare_payloads(rig):
    with tembrolink.Link("otbr") as otbr:
        rig.start_daemon()
        assert otbr.request_datagram(b"\x01\x02\x03", timeout_ms=0) is None
        rig.wait_received(1)
        assert rig.sim_lines.wait_for("rx 0900 0003 010203") is not None
        rig.sim("send 8901 070809")
        standing = otbr.receive(timeout_ms=WAIT_MS)
        assert (standing.kind, standing.type, standing.payload) == (
            tembrolink.Kind.STANDING, tembrolink.BORDER_ROUTER_DATA, b"\x07\x08\x09")
        # Waiting, the next payload answers.
        replies = []
        requester = threading.Thread(target=lambda: replies.append(
            otbr.request_datagram(b"\x04\x05\x06", timeout_ms=WAIT_MS)))
        requester.start()
        rig.wait_received(2)
        rig.sim("send 8901 0a0b0c")
        requester.join()
        assert replies[0].payload == b"\x0a\x0b\x0c" and replies[0].standing_type
        with pytest.raises(tembrolink.Error) as refused:
            otbr.request(0x0210)
        assert refused.value.errno == errno.EINVAL


def test_counters_and_presence_come_from_the_daemon(rig):
    with tembrolink.Link("c1") as c1:
        assert c1.presence(timeout_ms=WAIT_MS) == (False, None)
        rig.start_daemon()
        c1.request(0x0210, timeout_ms=WAIT_MS)
        counters = tembrolink.counters(timeout_ms=WAIT_MS)
        assert counters["c1.requests_forwarded"] == 1
        present, started = c1.presence(timeout_ms=WAIT_MS)
        assert present and started > 0


def test_a_wake_ends_a_receive_in_another_thread(rig):
    with tembrolink.Link("kvp") as kvp:
        rig.start_daemon()
        ended = []

        def receive():
            try:
                kvp.receive(timeout_ms=-1)
            except tembrolink.Error as error:
                ended.append(error.errno)
        receiver = threading.Thread(target=receive)
        receiver.start()
        kvp.wake()
        receiver.join(WAIT_S)
        assert ended == [errno.ECANCELED]


def test_dispatch_from_a_select_loop(rig):
    with tembrolink.Link("kvp") as kvp:
        rig.start_daemon()
        for payload in ("01", "02", "03"):
            rig.sim("send 9401 " + payload)
        standing = []
        while len(standing) < 3:
            readable, _, _ = select.select([kvp], [], [], WAIT_S)
            assert readable, standing
            kvp.dispatch(standing=lambda message: standing.append(message.payload))
        assert standing == [b"\x01", b"\x02", b"\x03"]


def test_the_example_watches_kvp(rig):
    rig.start_daemon()
    example = os.path.join(os.environ["TEMBRO_SOURCE_DIR"], "examples", "kvpwatch.py")
    watcher = subprocess.Popen([sys.executable, example, "-n", "2", "-w", str(WAIT_MS)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    for line in watcher.stdout:
        lines.append(line.rstrip("\n"))
        if line == "listening\n":
            rig.sim("send 9401 0a0b")
            rig.sim("send 9401 0c")
    assert watcher.wait(WAIT_S) == 0, lines
    # The simulator echoes the request's payload ("status").
    assert lines == ["reply 0x9402, 6 bytes: 73 74 61 74 75 73", "listening",
                     "standing 0x9401, 2 bytes: 0a 0b", "standing 0x9401, 1 bytes: 0c"]
