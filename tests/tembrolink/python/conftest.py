"""The rig of the Python module's tests: the build's simulator on the
built-in device path and the build's daemon on it, as the library's C
tests have them. CTest gives the paths in the environment."""

import os
import socket
import subprocess
import threading
import time

import pytest

BIN_DIR = os.environ.get("TEMBRO_BIN_DIR", "")
DEVICE_PATH = os.environ.get("TEMBRO_DEVICE_PATH", "")
SOCKET_DIR = os.environ.get("TEMBRO_SOCKET_DIR", "")
CLIENTS = ("c1", "kvp", "arq", "otbr", "sys")
# Generous: the machine may be loaded.
WAIT_S = 30
WAIT_MS = WAIT_S * 1000


class Lines:
    """The lines a process writes, collected as they come, with waits."""

    def __init__(self, stream):
        self._lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for line in stream:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def all(self):
        with self._changed:
            return list(self._lines)

    def wait_for(self, text, timeout=WAIT_S, start=0):
        """The index of the first line from `start` on that holds `text`,
        or None when none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for index in range(start, len(self._lines)):
                    if text in self._lines[index]:
                        return index
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def count(self, text):
        return sum(text in line for line in self.all())


def _live(path):
    """Whether a bound socket is behind `path` (connecting sends nothing)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        probe.connect(path)
        return True
    except OSError:
        return False
    finally:
        probe.close()


class Rig:
    """The simulator, and the daemon once started."""

    def __init__(self, store):
        self._store = store
        os.makedirs(os.path.dirname(DEVICE_PATH), exist_ok=True)
        os.makedirs(SOCKET_DIR, exist_ok=True)
        for name in CLIENTS:
            for path in ("%s/tc_2_%s" % (SOCKET_DIR, name), "%s/%s_2_tc" % (SOCKET_DIR, name)):
                if os.path.lexists(path):
                    os.unlink(path)
        if os.path.lexists(DEVICE_PATH):
            os.unlink(DEVICE_PATH)
        self.daemon = None
        self._sim = subprocess.Popen([os.path.join(BIN_DIR, "tembrosim"), DEVICE_PATH],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.sim_lines = Lines(self._sim.stdout)
        assert self.sim_lines.wait_for("ready ") is not None, self.sim_lines.all()

    def sim(self, command):
        """One command of the simulator's (tembrosim --help)."""
        self._sim.stdin.write(command + "\n")
        self._sim.stdin.flush()

    def wait_received(self, count):
        """Until the simulator has read `count` frames from the daemon."""
        deadline = time.monotonic() + WAIT_S
        while self.sim_lines.count("rx ") < count:
            assert time.monotonic() < deadline, self.sim_lines.all()
            time.sleep(0.01)

    def start_daemon(self):
        """The daemon, waited for until it reads frames and its sockets are
        bound."""
        env = dict(os.environ, STOWAGE_DIR=str(self._store))
        self.daemon = subprocess.Popen([os.path.join(BIN_DIR, "tembrocommd")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True)
        self.daemon_lines = Lines(self.daemon.stdout)
        deadline = time.monotonic() + WAIT_S
        while self.daemon_lines.wait_for("no callback for type 0FFE", timeout=1) is None:
            assert time.monotonic() < deadline, self.daemon_lines.all()
            self.sim("send 0ffe")
        for name in CLIENTS:
            while not _live("%s/%s_2_tc" % (SOCKET_DIR, name)):
                assert time.monotonic() < deadline, name
                time.sleep(0.01)

    def close(self):
        if self.daemon is not None:
            self.daemon.terminate()
            self.daemon.wait(WAIT_S)
        self.sim("quit")
        self._sim.stdin.close()
        self._sim.wait(WAIT_S)


@pytest.fixture
def rig(tmp_path):
    if not BIN_DIR:
        pytest.fail("TEMBRO_BIN_DIR is not set: run these tests through ctest")
    made = Rig(tmp_path)
    yield made
    made.close()
