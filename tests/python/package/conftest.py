# What the tests of the package vxn_dpp share: simulator processes, bounded
# waits, and a Ctrl-C delivered while the test's own thread is inside a
# given function.
#
# Environment (set by the test registration, tests/python_tests.cmake):
#   VXN_SIM      the simulator program
#   VXN_IP_BASE  the first three numbers of this test's addresses
#   PYTHONPATH   the package (python/) and the extension (build/python3)
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

SIM = os.environ["VXN_SIM"]
IP_BASE = os.environ["VXN_IP_BASE"]

# Generous bounds: they only prove that something returns or arrives.
WAIT_SECONDS = 30.0


def address(last):
    return "%s.%d" % (IP_BASE, last)


def wait_until(predicate, what, timeout=WAIT_SECONDS, interval=0.01):
    """Polls `predicate` until it returns something true; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Simulator:
    """A vxn-dpp-sim process; `arguments` are its options (--ip ... included)."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [SIM, "--quiet"] + [str(a) for a in arguments],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        self.output = []
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(WAIT_SECONDS):
            self.stop()
            raise AssertionError("simulator %r not ready: %r" % (arguments, self.output))

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode("ascii", "replace").strip()
            self.output.append(text)
            if text == "ready":
                self._ready.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(WAIT_SECONDS)
        self.process.stdout.close()


@pytest.fixture(scope="module")
def simulator(request):
    """The simulator the module asks for with SIMULATOR = [options]."""
    sim = Simulator(*request.module.SIMULATOR)
    yield sim
    sim.stop()


@pytest.fixture(scope="module")
def lib(simulator):
    import vxn_dpp

    library = vxn_dpp.Library()
    yield library
    library.close()


class Interrupt:
    """Sends SIGINT to this process once the main thread runs one of `functions`.

    Waits for the main thread's stack to reach one of the named functions,
    so the signal comes while the call under test waits, not before it.
    """

    def __init__(self, *functions):
        self.functions = set(functions)
        self.sent_at = None
        self._stop = threading.Event()
        self._main = threading.main_thread().ident
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _inside(self):
        frame = sys._current_frames().get(self._main)
        while frame is not None:
            if frame.f_code.co_name in self.functions:
                return True
            frame = frame.f_back
        return False

    def _run(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while not self._stop.is_set() and time.monotonic() < deadline:
            if self._inside():
                self.sent_at = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)
                return
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(WAIT_SECONDS)
        return False
