# The Tango device server vxn-dpp-tango: one server process with a file-based
# device list (no Tango database) serving two DppChain devices for two
# simulated chains, driven by a PyTango client.
#
# The simulator's data depend on its seed only, so a chain served with the
# same seed and read through the package in this process gives the very
# spectra the device must show for its first run: board, bin and chain mix-ups
# all break the equality (each board and chain has its own seed).
#
# Environment (tests/tango_tests.cmake): VXN_SIM, VXN_IP_BASE, VXN_TANGO_SERVER
# (the in-tree program), PYTHONPATH with the package and the extension.
import json
import math
import re
import os
import socket
import subprocess
import threading
import time

import numpy as np
import pytest
import tango

import vxn_dpp

SIM = os.environ["VXN_SIM"]
IP_BASE = os.environ["VXN_IP_BASE"]
SERVER = os.environ["VXN_TANGO_SERVER"]
TOOL = os.environ["VXN_DPP_TOOL"]
WAIT_SECONDS = 30.0
# The library drops a chain whose connections close at once; the device must
# show it within 2 s. The bound adds what the event takes to arrive.
FAULT_SECONDS = 2.0
FAULT_BOUND = FAULT_SECONDS + 0.5

SEEDS = {"a": 11, "b": 22}
LAST = {"a": 1, "b": 2}  # chain addresses; references on 3 and 4, the server on 10
REFERENCE_LAST = {"a": 3, "b": 4}  # and 5 for vxn-dpp acquire
# A chain whose boards report their memory full in every record.
FULL_LAST, FULL_SEED = 6, 33
# Chains of chain a's seed, each for the first run of one mode of a device
# set up as device a, whose file is compared with vxn-dpp acquire's.
FILE_LAST = {"map": 7, "waveform": 8, "list": 9}
BINS = {"a": 1024, "b": 2048}
SETTINGS = {"gain": 1.5, "peaking_time": 48}
# Board registers that any command of an acquisition or a configuration
# writes: the DPP parameter window (index, value, strobe), acquisition
# control and time, mode, time per spectrum.
WATCHED_REGISTERS = (1, 2, 3, 4, 5, 7, 10)


def address(last):
    return "%s.%d" % (IP_BASE, last)


def wait_until(predicate, what, timeout=WAIT_SECONDS, interval=0.01, why=None):
    """`why`, if given, is asked at a time-out for what to add to the failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(
                "timed out waiting for " + what + ("" if why is None else ": %s" % why())
            )
        time.sleep(interval)


class Process:
    """A child process whose output is collected; `ready` is the line that
    says it serves."""

    def __init__(self, command, ready):
        self.command = command
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        self.output = []
        self._ready = threading.Event()
        self._mark = ready
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(WAIT_SECONDS):
            self.stop()
            raise AssertionError("%r not ready: %r" % (command, self.output))

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            text = line.decode("utf-8", "replace").rstrip()
            self.output.append(text)
            if self._mark in text:
                self._ready.set()

    def kill(self):
        self.process.kill()
        self.process.wait(WAIT_SECONDS)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(WAIT_SECONDS)


def simulator(last, seed, *options):
    return Process(
        [SIM, "--quiet", "--ip", address(last), "--boards", "2", "--seed", str(seed)]
        + list(options),
        "ready",
    )


def free_port(host):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


DEVICES_DB = """\
vxn-dpp-tango/test/DEVICE/DppChain: test/dpp/a, test/dpp/b, test/dpp/twin, test/dpp/bad, \
    test/dpp/full, test/dpp/map, test/dpp/waveform, test/dpp/list
test/dpp/twin->address: {a}
test/dpp/bad->address: {a}
test/dpp/bad->bins: 1000
test/dpp/a->address: {a}
test/dpp/a->bins: 1024
test/dpp/a->calibration: 0.5, 0.01
test/dpp/a->rois: "low 100 199 bin", "Fe 6.2 6.6 keV"
test/dpp/a->data_directory: "{data}"
test/dpp/b->address: {b}
test/dpp/b->bins: 2048
test/dpp/b->settings_file: "{settings}"
test/dpp/full->address: {full}
"""
# The devices of FILE_LAST: device a's properties on their own chains.
FILE_DEVICE_DB = """\
test/dpp/{mode}->address: {address}
test/dpp/{mode}->bins: 1024
test/dpp/{mode}->calibration: 0.5, 0.01
test/dpp/{mode}->rois: "low 100 199 bin", "Fe 6.2 6.6 keV"
test/dpp/{mode}->data_directory: "{data}"
"""

SETTINGS_FILE = """\
[dpp]
gain = 1.5
peaking_time = 48

[calibration]
gain_keV_per_bin = 0.005

[calibration.board_1]
offset_keV = 0.1
gain_keV_per_bin = 0.005

[[roi]]
name = "wide"
from_bin = 0
to_bin = 2047

[[roi]]
name = "peak"
from_keV = 5.8
to_keV = 6.0
"""


@pytest.fixture(scope="module")
def chains():
    sims = {}
    try:
        for name in SEEDS:
            sims[name] = simulator(LAST[name], SEEDS[name])
        sims["full"] = simulator(FULL_LAST, FULL_SEED, "--memory-full")
        for mode, last in FILE_LAST.items():
            sims[mode] = simulator(last, SEEDS["a"])
        yield sims
    finally:
        for sim in sims.values():
            sim.stop()


@pytest.fixture(scope="module")
def server(chains, tmp_path_factory):
    folder = tmp_path_factory.mktemp("tango")
    settings = folder / "settings.toml"
    settings.write_text(SETTINGS_FILE)
    db = folder / "devices.db"
    data = folder / "data"
    data.mkdir()
    db.write_text(
        DEVICES_DB.format(
            a=address(1), b=address(2), full=address(FULL_LAST), settings=settings, data=data
        )
        + "".join(
            FILE_DEVICE_DB.format(mode=mode, address=address(last), data=data)
            for mode, last in FILE_LAST.items()
        )
    )
    host = address(10)
    port = free_port(host)
    process = Process(
        [SERVER, "test", "-file=%s" % db, "-ORBendPoint", "giop:tcp:%s:%d" % (host, port)],
        "Ready to accept request",
    )
    # Stopped however the set-up ends: a server left behind would hold its
    # address for the next run.
    try:
        devices = {
            name: tango.DeviceProxy("tango://%s:%d/test/dpp/%s#dbase=no" % (host, port, name))
            for name in SEEDS
        }
        for device in devices.values():
            device.set_timeout_millis(5000)
            wait_until(
                lambda d=device: d.state() == tango.DevState.ON,
                "the device ON (%s)" % device.name(),
                why=lambda d=device: "%s, %s" % (d.state(), d.status()),
            )
        yield process, devices
    finally:
        process.stop()


class StateEvents:
    """The State change events of a device, to wait on."""

    def __init__(self, device):
        self.device = device
        self.states = []
        self._changed = threading.Condition()
        self.id = device.subscribe_event("State", tango.EventType.CHANGE_EVENT, self)

    def push_event(self, event):
        if event.err:
            return
        with self._changed:
            self.states.append((time.monotonic(), event.attr_value.value))
            self._changed.notify_all()

    def wait_for(self, state, after=0, timeout=WAIT_SECONDS):
        """The time of the first event with `state` past the first `after` events."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for at, seen in self.states[after:]:
                    if seen == state:
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        "no %s within %g s: %r" % (state, timeout, [s for _, s in self.states])
                    )
                self._changed.wait(left)

    def close(self):
        self.device.unsubscribe_event(self.id)


def reference_runs():
    """Per chain, the spectra of a 1-s run of a fresh chain with the same seed,
    read through the package."""
    sims = {name: simulator(REFERENCE_LAST[name], SEEDS[name]) for name in SEEDS}
    try:
        with vxn_dpp.Library() as lib:
            runs = {}
            for name in SEEDS:
                chain = lib.chain(address(REFERENCE_LAST[name]), timeout=10)
                chain.configure(**SETTINGS)
                runs[name] = chain.spectrum(seconds=1, bins=BINS[name], timeout=10)
            return runs
    finally:
        for sim in sims.values():
            sim.stop()


def registers(device):
    boards = device.boards
    return [[device.ReadRegister([b, r]) for r in WATCHED_REGISTERS] for b in range(boards)]


def test_listens_on_loopback_only(server):
    # The ORB's endpoint and ZeroMQ's event and heartbeat sockets (made once
    # a client subscribes) all bind the endpoint's address, none every one.
    process, devices = server
    events = StateEvents(devices["a"])
    try:
        listening = subprocess.run(
            ["ss", "-ltnpH"], capture_output=True, text=True, check=True
        ).stdout.splitlines()
    finally:
        events.close()
    ours = [line for line in listening if "pid=%d," % process.process.pid in line]
    local = [line.split()[3] for line in ours]
    assert len(local) >= 3, ours  # the ORB, ZeroMQ's heartbeat and events
    assert all(a.startswith(address(10) + ":") for a in local), local


def test_devices_that_cannot_serve_say_why(server):
    process, _ = server
    host, port = address(10), process.command[-1].rsplit(":", 1)[1]
    for name, why in (("twin", "already the device test/dpp/a's"), ("bad", "bins must be")):
        device = tango.DeviceProxy("tango://%s:%s/test/dpp/%s#dbase=no" % (host, port, name))
        assert device.state() == tango.DevState.FAULT
        assert why in device.status()
        with pytest.raises(tango.DevFailed) as refused:
            device.StartSpectrum(1)
        assert refused.value.args[0].reason == "VXN_NotReady"


def test_spectrum_runs_equal_the_library(server):
    _, devices = server
    expected = reference_runs()
    events = {name: StateEvents(d) for name, d in devices.items()}
    try:
        devices["a"].Configure(json.dumps(SETTINGS))
        devices["b"].Configure("")  # its settings file
        seen = {name: len(e.states) for name, e in events.items()}
        for device in devices.values():
            device.StartSpectrum(1)
        with pytest.raises(tango.DevFailed) as refused:
            devices["a"].StartSpectrum(1)
        assert refused.value.args[0].reason == "VXN_NotReady"
        for name, e in events.items():
            running = e.wait_for(tango.DevState.RUNNING, seen[name])
            e.wait_for(tango.DevState.ON, seen[name] + 1)
            assert running
    finally:
        for e in events.values():
            e.close()

    for name, device in devices.items():
        reference = expected[name]
        spectra = device.spectra
        assert spectra.shape == (2, BINS[name])
        for b, spectrum in enumerate(reference):
            np.testing.assert_array_equal(spectra[b], spectrum.counts, "%s board %d" % (name, b))
            own = device.read_attribute("spectrum_%d" % b).value
            np.testing.assert_array_equal(own, spectrum.counts)
        for attr in ("real_time", "live_time", "icr", "ocr", "dead_time"):
            np.testing.assert_allclose(
                device.read_attribute(attr).value,
                [getattr(s, attr) for s in reference],
                rtol=1e-12,
                err_msg=attr,
            )
        dead = 100 * (1 - device.live_time / device.real_time)
        np.testing.assert_allclose(device.dead_time, dead, rtol=1e-12)
        assert device.progress == 1.0

    # ROIs of the device properties (a, calibrated by its property) and of
    # the settings file (b, a calibration per board).
    a, b = devices["a"], devices["b"]
    assert a.roi_names == ("low", "Fe")
    fe = (math.ceil((6.2 - 0.5) / 0.01 - 1e-9), math.floor((6.6 - 0.5) / 0.01 + 1e-9))
    np.testing.assert_array_equal(
        a.roi_counts,
        [[s[100:200].sum(), s[fe[0] : fe[1] + 1].sum()] for s in a.spectra],
    )
    np.testing.assert_allclose(a.energy_axis, np.tile(0.5 + 0.01 * np.arange(1024), (2, 1)))
    assert b.roi_names == ("wide", "peak")
    peaks = [(1160, 1200), (1140, 1180)]  # 5.8-6.0 keV at 0.005 keV a bin, offset 0 and 0.1
    np.testing.assert_array_equal(
        b.roi_counts,
        [[s.sum(), s[p[0] : p[1] + 1].sum()] for s, p in zip(b.spectra, peaks)],
    )
    np.testing.assert_allclose(b.energy_axis[1], 0.1 + 0.005 * np.arange(2048))


# What vxn-dpp acquire is given for the same run as device a's.
TOOL_SETTINGS = """\
[dpp]
gain = 1.5
peaking_time = 48

[calibration]
offset_keV = 0.5
gain_keV_per_bin = 0.01

[[roi]]
name = "low"
from_bin = 100
to_bin = 199

[[roi]]
name = "Fe"
from_keV = 6.2
to_keV = 6.6
"""
# Written at the moment of the run, and naming the chain.
VARYING = {"/entry/start_time", "/entry/end_time"}


def h5_contents(path, chain):
    """Every group, dataset and attribute of a file, by path, with the
    chain's address replaced by ADDR."""
    import h5py

    def same(text):
        return text.replace(chain, "ADDR")

    def value(v):
        if isinstance(v, bytes):
            return same(v.decode())
        if isinstance(v, str):
            return same(v)
        if isinstance(v, np.ndarray) and v.dtype.kind in "SO":
            return [value(x) for x in v.tolist()]
        return v

    contents = {}

    def visit(name, obj):
        key = same("/" + name)
        attrs = {k: value(v) for k, v in obj.attrs.items()}
        if isinstance(obj, h5py.Dataset):
            data = None if key in VARYING else value(obj[()])
            contents[key] = ("dataset", obj.dtype.str, obj.shape, data, attrs)
        else:
            contents[key] = ("group", attrs)

    with h5py.File(path, "r") as f:
        contents["/"] = ("group", {k: value(v) for k, v in f.attrs.items()})
        f.visititems(visit)
    return contents


def differences(got, expected):
    """The paths whose group, dataset or attributes differ between two h5_contents."""
    differ = sorted(set(got) ^ set(expected))
    for key in sorted(set(got) & set(expected)):
        g, e = got[key], expected[key]
        if e[0] == "dataset" and isinstance(e[3], np.ndarray):
            same = g[:3] == e[:3] and g[4] == e[4] and np.array_equal(g[3], e[3])
        else:
            same = g == e
        if not same:
            differ.append(key)
    return differ


# Per mode: the device's run (None: device a's spectrum run above) and the
# options of vxn-dpp acquire for the same run. The data of each are those
# of a chain's first run, which a fresh chain of the same seed repeats.
FILE_RUNS = [
    ("spectrum", None, ["--time", "1", "--bins", "1024"]),
    ("map", lambda d: d.StartMap([0.05, 6]), ["--time", "0.3", "--points", "6", "--bins", "1024"]),
    ("waveform", lambda d: d.StartWaveform(), ["--time", "1"]),
    ("list", lambda d: d.StartList(0.5), ["--time", "0.5"]),
]
# A dataset of each mode's data, which must hold counts or samples.
FILE_DATA = {
    "spectrum": "/entry/chain_ADDR_board_0/counts",
    "map": "/entry/chain_ADDR_board_1/counts",
    "waveform": "/entry/chain_ADDR_board_1/samples",
    "list": "/entry/chain_ADDR_board_1/energy",
}


@pytest.mark.parametrize("mode,start,options", FILE_RUNS, ids=[r[0] for r in FILE_RUNS])
def test_run_file_is_the_one_vxn_dpp_acquire_writes(server, tmp_path, mode, start, options):
    # The device's run against vxn-dpp acquire of a fresh chain with the same
    # seed and settings: group by group, dataset by dataset, attribute by
    # attribute, only the run's times differing.
    process, devices = server
    if start is None:
        device, chain = devices["a"], address(1)
    else:
        port = process.command[-1].rsplit(":", 1)[1]
        device = tango.DeviceProxy(
            "tango://%s:%s/test/dpp/%s#dbase=no" % (address(10), port, mode)
        )
        device.set_timeout_millis(5000)
        chain = address(FILE_LAST[mode])
        wait_until(lambda: device.state() == tango.DevState.ON, "the device ON")
        assert device.last_file == ""
        device.Configure(json.dumps(SETTINGS))
        run_to_end(device, lambda: start(device))
    path = device.last_file
    name = "a" if start is None else mode
    assert re.search(r"test_dpp_%s_\d{8}T\d{6}Z_1\.h5$" % name, path), path
    reference = address(5)
    sim = simulator(5, SEEDS["a"])
    try:
        settings = tmp_path / "acquire.toml"
        settings.write_text(TOOL_SETTINGS)
        out = tmp_path / "acquired"
        subprocess.run(
            [TOOL, "acquire", reference, "--mode", mode] + options
            + ["--config", str(settings), "--no-plot", "-o", str(out)],
            check=True, timeout=WAIT_SECONDS, stdout=subprocess.DEVNULL,
        )
    finally:
        sim.stop()
    got, expected = h5_contents(path, chain), h5_contents(str(out) + ".h5", reference)
    assert differences(got, expected) == []
    data = expected[FILE_DATA[mode]]
    assert data[0] == "dataset" and np.count_nonzero(data[3]) > 0, data[:3]
    # A single sample changed is a difference.
    changed = dict(got)
    values = np.array(data[3])
    values.flat[0] += 1
    changed[FILE_DATA[mode]] = data[:3] + (values,) + data[4:]
    assert differences(changed, expected) == [FILE_DATA[mode]]


BAD_ARGUMENTS = [
    ("StartSpectrum", -1.0, "EC_OUT_OF_RANGE"),
    ("StartSpectrum", 0.0, "EC_OUT_OF_RANGE"),
    ("StartSpectrum", float("nan"), "EC_OUT_OF_RANGE"),
    ("StartSpectrum", float("inf"), "EC_OUT_OF_RANGE"),
    ("StartList", -2.0, "EC_OUT_OF_RANGE"),
    ("StartMap", [0.1], "EC_OUT_OF_RANGE"),
    ("StartMap", [0.0, 10], "EC_OUT_OF_RANGE"),
    ("StartMap", [0.1, 0], "EC_OUT_OF_RANGE"),
    ("StartMap", [0.1, 2.5], "EC_OUT_OF_RANGE"),
    ("ReadRegister", [2, 4], "EC_OUT_OF_RANGE"),
    ("ReadRegister", [-1, 4], "EC_OUT_OF_RANGE"),
    ("ReadRegister", [0, 70000], "EC_OUT_OF_RANGE"),
    ("ReadRegister", [0], "EC_OUT_OF_RANGE"),
    ("WriteRegister", [2, 1, 1], "EC_OUT_OF_RANGE"),
    ("WriteRegister", [0, 1, -1], "EC_OUT_OF_RANGE"),
    ("WriteRegister", [0, 1, 1 << 32], "EC_OUT_OF_RANGE"),
    ("WriteRegister", [0, 70000, 1], "EC_OUT_OF_RANGE"),
    ("Configure", '{"gain": -1}', "EC_OUT_OF_RANGE"),
    ("Configure", '{"dpp": {"peaking_time": 0}}', "EC_OUT_OF_RANGE"),
    ("Configure", '{"gain": 1.0, "baseline_samples": 7}', "EC_OUT_OF_RANGE"),
    ("Configure", '{"gain": ', "VXN_BadArgument"),
    ("Configure", '{"no_such_setting": 1}', "VXN_BadArgument"),
    ("Configure", '{"input": {"coupling": "sideways"}}', "VXN_BadArgument"),
    ("Configure", '{"roi": [{"name": "x", "from_keV": 1}]}', "VXN_BadArgument"),
]


def test_bad_arguments_are_refused_before_anything_is_sent(server):
    _, devices = server
    device = devices["a"]
    # Something in the watched registers to be overwritten by a mistake.
    device.WriteRegister([1, 77, 1234])
    before = registers(device)
    assert before[1][:2] == [77, 1234]
    for command, argument, reason in BAD_ARGUMENTS:
        with pytest.raises(tango.DevFailed) as refused:
            device.command_inout(command, argument)
        error = refused.value.args[0]
        assert (error.reason, command) == (reason, command), error.desc
        assert address(1) in error.desc, error.desc
        assert registers(device) == before, (command, argument)
        assert device.state() == tango.DevState.ON


def test_lost_chain_is_fault_until_it_returns(server, chains):
    _, devices = server
    device = devices["b"]
    events = StateEvents(device)
    try:
        seen = len(events.states)
        device.StartSpectrum(60)
        events.wait_for(tango.DevState.RUNNING, seen)
        wait_until(lambda: device.progress > 0, "the run's progress")
        seen = len(events.states)
        killed = time.monotonic()
        chains["b"].kill()
        at = events.wait_for(tango.DevState.FAULT, seen, timeout=FAULT_BOUND)
        print("FAULT %.3f s after the chain's simulator was killed" % (at - killed))
        assert at - killed <= FAULT_BOUND
        assert address(2) in device.status()
        with pytest.raises(tango.DevFailed) as refused:
            device.StartSpectrum(1)
        assert refused.value.args[0].reason == "VXN_NotReady"
        # The other chain does not notice.
        assert devices["a"].state() == tango.DevState.ON

        seen = len(events.states)
        chains["b"] = simulator(LAST["b"], SEEDS["b"])
        events.wait_for(tango.DevState.ON, seen)
        seen = len(events.states)
        device.StartSpectrum(0.3)
        events.wait_for(tango.DevState.ON, seen + 1)
        assert 0 < device.real_time[0] <= 0.31
        assert device.spectra.sum() > 0
    finally:
        events.close()


class Changes:
    """The change (or data-ready) events of one attribute."""

    def __init__(self, device, name, kind=tango.EventType.CHANGE_EVENT):
        self.device = device
        self.values = []
        self.id = device.subscribe_event(name, kind, self)

    def push_event(self, event):
        if not event.err:
            value = getattr(event, "ctr", None)
            self.values.append(value if value is not None else event.attr_value.value)

    def close(self):
        self.device.unsubscribe_event(self.id)


def run_to_end(device, start):
    """Runs `start` on the device and waits for RUNNING, then ON."""
    events = StateEvents(device)
    try:
        seen = len(events.states)
        start()
        events.wait_for(tango.DevState.RUNNING, seen)
        events.wait_for(tango.DevState.ON, seen + 1)
    finally:
        events.close()


def test_a_run_pushes_spectra_progress_and_data_ready(server):
    _, device = server
    device = device["a"]
    spectra = Changes(device, "spectra")
    progress = Changes(device, "progress")
    ready = Changes(device, "spectra", tango.EventType.DATA_READY_EVENT)
    try:
        first = (len(spectra.values), len(progress.values), len(ready.values))
        run_to_end(device, lambda: device.StartSpectrum(1.2))
        wait_until(
            lambda: progress.values[first[1] :]
            and progress.values[-1] == 1.0
            and len(ready.values) - first[2] == len(spectra.values) - first[0],
            "the last progress and data-ready events",
        )
    finally:
        for events in (spectra, progress, ready):
            events.close()
    pushed = spectra.values[first[0] :]
    # One as it starts, some while it runs, one at its end: the spectra read.
    assert len(pushed) >= 3
    np.testing.assert_array_equal(pushed[-1], device.spectra)
    totals = [int(s.sum()) for s in pushed]
    assert totals == sorted(totals) and totals[-1] > 0
    fractions = progress.values[first[1] :]
    assert fractions == sorted(fractions) and 0 < fractions[-2] < 1
    counters = ready.values[first[2] :]
    assert len(counters) == len(pushed) and counters == sorted(set(counters))


def test_other_modes_and_stop(server):
    _, devices = server
    device = devices["a"]
    # Every run of device a (data_directory set) names its own new file.
    files = [device.last_file]

    def new_file():
        files.append(device.last_file)
        assert files[-1] not in files[:-1] and os.path.isfile(files[-1]), files

    run_to_end(device, lambda: device.StartMap([0.05, 6]))
    np.testing.assert_allclose(device.real_time, [0.3, 0.3])
    assert all(device.spectra.sum(axis=1) > 0) and device.progress == 1.0
    new_file()

    run_to_end(device, lambda: device.StartList(0.5))
    counts = device.spectra.sum(axis=1)
    assert all(counts > 0)
    # The statistics of the last packet count every event histogrammed.
    np.testing.assert_allclose(counts, device.ocr * device.real_time, rtol=1e-6)
    new_file()

    run_to_end(device, device.StartWaveform)
    waves = device.waveform
    assert waves.shape == (2, 16383) and all(waves.max(axis=1) > 0)
    new_file()

    events = StateEvents(device)
    try:
        seen = len(events.states)
        device.StartSpectrum(30)
        events.wait_for(tango.DevState.RUNNING, seen)
        wait_until(lambda: device.progress > 0, "the run's progress")
        device.Stop()
        events.wait_for(tango.DevState.ON, seen + 1)
    finally:
        events.close()
    assert all(0 < t < 30 for t in device.real_time)
    new_file()


def test_a_board_that_lost_data_puts_its_device_in_alarm_until_reset(server):
    # The boards of this chain report their memory full in every packet and
    # send their events all the same: the run ends in ALARM, naming a board
    # and the loss, with the spectra of its events; Reset clears it.
    process, _ = server
    host, port = address(10), process.command[-1].rsplit(":", 1)[1]
    device = tango.DeviceProxy("tango://%s:%s/test/dpp/full#dbase=no" % (host, port))
    device.set_timeout_millis(5000)
    wait_until(lambda: device.state() == tango.DevState.ON, "the device ON")
    events = StateEvents(device)
    try:
        seen = len(events.states)
        device.StartList(0.3)
        events.wait_for(tango.DevState.RUNNING, seen)
        events.wait_for(tango.DevState.ALARM, seen + 1)
        assert "board " in device.status() and "memory went full" in device.status()
        assert all(device.spectra.sum(axis=1) > 0)
        seen = len(events.states)
        device.Reset()
        events.wait_for(tango.DevState.ON, seen)
    finally:
        events.close()
