#!/usr/bin/python3 -u
"""The Tango device server vxn-dpp-tango seen from a client on the same host.

Starts a simulated chain of two boards (127.0.88.1) and vxn-dpp-tango with one
DppChain device of 4096 bins for it (127.0.88.10, a file-based device list),
then measures with PyTango:

- the read rate of the ``spectra`` attribute (2 boards x 4096 bins of 64-bit
  counts, 64 KiB) for SECONDS seconds, once after a run;
- the time from StartSpectrum to the first change event of State (RUNNING)
  and of ``spectra``, over REPEATS runs of 0.2 s: median and p99.

Prints the figures; nothing is judged. Run it in a network namespace of its
own, as root, from the source tree after a build:

    unshare -n sh -c 'ip link set lo up && exec bench/tango_spectra.py [BUILD [SECONDS [REPEATS]]]'

Defaults: build, 5 s, 50 runs. Needs Debian's python3-tango (this file runs
/usr/bin/python3).
"""

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import tango

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHAIN, HOST = "127.0.88.1", "127.0.88.10"
WAIT_SECONDS = 30.0


def started(command, mark):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    ready = threading.Event()

    def read():
        for line in iter(process.stdout.readline, b""):
            if mark in line.decode("utf-8", "replace"):
                ready.set()

    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(WAIT_SECONDS):
        process.kill()
        raise SystemExit("%s did not start" % command[0])
    return process


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


class FirstEvent:
    """Times of the change events of one attribute, to wait on."""

    def __init__(self):
        self.times = []
        self.values = []
        self.changed = threading.Condition()

    def push_event(self, event):
        if event.err:
            return
        with self.changed:
            self.times.append(time.perf_counter())
            self.values.append(event.attr_value.value)
            self.changed.notify_all()

    def wait(self, count, predicate=lambda value: True):
        deadline = time.monotonic() + WAIT_SECONDS
        with self.changed:
            while True:
                for at, value in zip(self.times[count:], self.values[count:]):
                    if predicate(value):
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit("no event in %g s" % WAIT_SECONDS)
                self.changed.wait(left)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    work = tempfile.mkdtemp(prefix="vxn-tango-bench-")
    db = os.path.join(work, "devices.db")
    with open(db, "w") as f:
        f.write("vxn-dpp-tango/bench/DEVICE/DppChain: bench/dpp/1\n")
        f.write("bench/dpp/1->address: %s\nbench/dpp/1->bins: 4096\n" % CHAIN)
    with socket.socket() as s:
        s.bind((HOST, 0))
        port = s.getsockname()[1]
    sim = started(
        [os.path.join(build, "sim", "vxn-dpp-sim"), "--quiet", "--ip", CHAIN, "--boards", "2"],
        "ready",
    )
    server = started(
        [os.path.join(build, "vxn-dpp-tango"), "bench", "-file=" + db,
         "-ORBendPoint", "giop:tcp:%s:%d" % (HOST, port)],
        "Ready to accept request",
    )
    try:
        device = tango.DeviceProxy("tango://%s:%d/bench/dpp/1#dbase=no" % (HOST, port))
        deadline = time.monotonic() + WAIT_SECONDS
        while device.state() != tango.DevState.ON:
            if time.monotonic() > deadline:
                raise SystemExit("the device is not ON: %s" % device.status())
            time.sleep(0.05)

        states, spectra = FirstEvent(), FirstEvent()
        # Given up before the end: a subscription left at the interpreter's
        # exit crashes PyTango 9.3's client.
        subscriptions = [
            device.subscribe_event("State", tango.EventType.CHANGE_EVENT, states),
            device.subscribe_event("spectra", tango.EventType.CHANGE_EVENT, spectra),
        ]
        to_running, to_spectra = [], []
        for _ in range(repeats):
            seen_states, seen_spectra = len(states.times), len(spectra.times)
            began = time.perf_counter()
            device.StartSpectrum(0.2)
            running = states.wait(seen_states, lambda s: s == tango.DevState.RUNNING)
            first = spectra.wait(seen_spectra)
            states.wait(seen_states, lambda s: s == tango.DevState.ON)
            to_running.append(running - began)
            to_spectra.append(first - began)
        for subscription in subscriptions:
            device.unsubscribe_event(subscription)

        shape = device.spectra.shape
        reads, began = 0, time.perf_counter()
        while time.perf_counter() - began < seconds:
            device.read_attribute("spectra")
            reads += 1
        elapsed = time.perf_counter() - began
        megabytes = reads * shape[0] * shape[1] * 8 / 1e6
        print("spectra %s x %s uint64: %d reads in %.2f s, %.1f reads/s, %.1f MB/s"
              % (shape[0], shape[1], reads, elapsed, reads / elapsed, megabytes / elapsed))
        for name, values in (("State RUNNING event", to_running),
                             ("first spectra event", to_spectra)):
            median, p99 = statistics.median(values), percentile(values, 0.99)
            print("StartSpectrum to %-20s median %7.2f ms   p99 %7.2f ms   (%d runs)"
                  % (name, 1e3 * median, 1e3 * p99, len(values)))
    finally:
        for process in (server, sim):
            process.terminate()
            try:
                process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                process.kill()


if __name__ == "__main__":
    main()
