# What the Python tests of the module share: the simulator process, bounded
# waits, and a callback that records answers. Runs under Python 2.7 and 3.
#
# Environment (set by the test registration):
#   VXN_MODULE_DIR  the directory that holds the module for this interpreter
#   VXN_SIM         the simulator program
#   VXN_IP_BASE     the first three numbers of this interpreter's addresses
from __future__ import print_function

import os
import subprocess
import sys
import threading
import time

MODULE_DIR = os.environ["VXN_MODULE_DIR"]
SIM = os.environ["VXN_SIM"]
IP_BASE = os.environ["VXN_IP_BASE"]

sys.path.insert(0, MODULE_DIR)

# Generous bounds: they only prove that something returns or arrives.
WAIT_SECONDS = 30.0


def address(last):
    return "%s.%d" % (IP_BASE, last)


def wait_until(predicate, what, timeout=WAIT_SECONDS):
    """Polls `predicate` until it holds; fails after `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Simulator(object):
    """A vxn-dpp-sim process serving one chain; stopped by its own handle."""

    def __init__(self, ip, boards=1):
        self.ip = ip
        self.process = subprocess.Popen(
            [SIM, "--quiet", "--ip", ip, "--boards", str(boards)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._ready = threading.Event()
        self.output = []
        self._reader = threading.Thread(target=self._read)
        self._reader.daemon = True
        self._reader.start()
        if not self._ready.wait(WAIT_SECONDS) or not self._ready.is_set():
            self.stop()
            raise AssertionError("simulator on %s not ready: %r" % (ip, self.output))

    def _read(self):
        # Keeps the pipe drained for the simulator's whole life.
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode("ascii", "replace").strip()
            self.output.append(text)
            if text == "ready":
                self._ready.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            deadline = time.time() + WAIT_SECONDS
            while self.process.poll() is None and time.time() < deadline:
                time.sleep(0.02)
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        # The reader ends at the end of the output; only then is the pipe
        # free to close.
        self._reader.join(WAIT_SECONDS)
        if not self._reader.is_alive():
            self.process.stdout.close()


class Answers(object):
    """A callback that records (type, call id, length, words, thread)."""

    def __init__(self):
        self.received = []
        self.condition = threading.Condition()

    def __call__(self, kind, call_id, length, words):
        with self.condition:
            self.received.append((kind, call_id, length, list(words),
                                  threading.current_thread().ident))
            self.condition.notify_all()

    def wait_for(self, call_id, timeout=WAIT_SECONDS):
        """The answer with `call_id`, once it has arrived."""
        deadline = time.time() + timeout
        with self.condition:
            while True:
                for answer in self.received:
                    if answer[1] == call_id:
                        return answer
                left = deadline - time.time()
                if left <= 0:
                    raise AssertionError("no answer for call id %d; got %r"
                                         % (call_id, self.received))
                self.condition.wait(left)

    def ids(self):
        with self.condition:
            return [answer[1] for answer in self.received]


def run_python(script, args, timeout=WAIT_SECONDS * 2):
    """Runs `script` in a new process of this interpreter; returns
    (exit status, output). Fails when it does not end within `timeout`."""
    process = subprocess.Popen([sys.executable, script] + list(args),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    collected = []
    reader = threading.Thread(target=lambda: collected.append(process.stdout.read()))
    reader.daemon = True
    reader.start()
    deadline = time.time() + timeout
    while process.poll() is None and time.time() < deadline:
        time.sleep(0.02)
    if process.poll() is None:
        process.kill()
        process.wait()
        reader.join(WAIT_SECONDS)
        raise AssertionError("%s did not exit within %d s: %r"
                             % (script, timeout, collected))
    reader.join(WAIT_SECONDS)
    output = collected[0].decode("utf-8", "replace") if collected else ""
    process.stdout.close()
    return process.returncode, output
