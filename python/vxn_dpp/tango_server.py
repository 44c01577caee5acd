"""A Tango device server for chains of DPP boards: one ``DppChain`` device per chain.

Run it as ``vxn-dpp-tango INSTANCE [Tango options]`` (or ``python3 -m
vxn_dpp.tango_server INSTANCE ...``), with the devices registered in a Tango
database, or listed in a file (``-file=devices.db``) with no database at all.
Every device drives the chain whose master has the device property
``address``; the server opens the library once for all of them.

A device is INIT until its chain answers, ON while it is ready, RUNNING while
it acquires, FAULT while its chain is lost (``Status`` says why; it is back
ON once the chain answers again) and ALARM once a board told of lost data
(a memory that went full, a spectrum missed) until the next start or Reset.
State, ``spectra`` (at most every 0.5 s while acquiring, and at the end of
the run) and ``progress`` push change events; ``spectra`` also data-ready
events.

Every refusal is a ``DevFailed`` whose reason is the library's error name
(``EC_OUT_OF_RANGE``, ``EC_COMMUNICATION``...) and whose description names
the chain's address; arguments are checked before anything is sent.
"""

import datetime
import ipaddress
import json
import math
import os
import re
import sys
import threading
import time

import numpy as np
import tango
from tango import AttrQuality, DevState
from tango.server import Device, attribute, command, device_property

from . import _data, _ext, errors
from .errors import ErrorCode
from .library import Library, Statistics, _out_of_range

try:
    import tomllib
except ImportError:  # Python before 3.11
    tomllib = None

SERVER_NAME = "vxn-dpp-tango"

# The bin counts a spectrum can have.
DEPTHS = (1024, 2048, 4096)
# Longest time of one acquisition a command accepts (a day).
MAX_SECONDS = 86400.0
# How often the worker of a device looks at its chain, and how often a run's
# spectra are pushed at most while it acquires.
POLL_SECONDS = 0.05
HEALTH_SECONDS = 0.2
PUSH_SECONDS = 0.5
# How long a command waits for the chain's answer: below the 3 s a Tango
# client waits by default, so that the client sees the library's error.
COMMAND_SECONDS = 2.5
# How long a run may go past its time before it counts as failed.
END_SECONDS = 10.0
# A waveform of up to this many buffers of 16384 samples per board.
MAX_WAVE_LENGTH = 64
WAVE_SLOTS = 16384
MAX_BOARDS = 160
MAX_ROIS = 256

# Errors a data call tells when a board flagged lost data: ALARM.
_BOARD_FLAGS = {"EC_HW_MEMORY_FULL", "EC_MISSED_SPECTRUM", "EC_QUEUE_FULL", "EC_PAYLOAD_LENGTH"}

# The statistics record's fields, in the header's order.
_STATISTICS_FIELDS = (
    "real_time", "live_time", "ICR", "OCR", "last_timestamp", "detected", "measured", "edge_dt",
    "filt1_dt", "zerocounts", "baselines_value", "pup_value", "pup_f1_value", "pup_notf1_value",
    "reset_counter_value",
)

# The [waveform] keys as `vxn-dpp acquire` writes them into a waveform run's
# file: name, units, doc.
_WAVEFORM_ROWS = (
    ("decimation", "", "1 to 32"),
    ("trigger_mask", "", "3-bit trigger source mask"),
    ("trigger_level", "ADC units", "0 to 65535"),
    ("length", "buffers of 16384 samples", "buffers of 16384 samples"),
)

_ROI_NAME = re.compile(r"^[A-Za-z0-9_]+$")

_library = None
_library_lock = threading.Lock()
# Which device drives each address: two devices of one chain would start and
# stop each other's runs.
_owners = {}


def _shared_library():
    # One library per process (its C state is global): the first device
    # opens it, and it stays open while the server runs.
    global _library
    with _library_lock:
        if _library is None:
            _library = Library()
        return _library


def _code_name(code):
    try:
        return ErrorCode(int(code)).name
    except ValueError:
        return "error %d" % int(code)


def _refuse(reason, text, origin):
    tango.Except.throw_exception(reason, text, origin)


# --- settings: the file vxn-dpp reads, JSON, device properties ---------------------


class Calibration:
    """Energy of a bin: offset + gain x bin + quadratic x bin^2, keV."""

    __slots__ = ("offset", "gain", "quadratic")

    def __init__(self, offset=0.0, gain=0.0, quadratic=0.0):
        self.offset, self.gain, self.quadratic = float(offset), float(gain), float(quadratic)

    @property
    def calibrated(self):
        return bool(self.offset or self.gain or self.quadratic)

    def kev(self, bins):
        return self.offset + self.gain * bins + self.quadratic * bins * bins

    def bin(self, kev):
        e = kev - self.offset
        if self.quadratic == 0:
            return e / self.gain
        discriminant = self.gain * self.gain + 4 * self.quadratic * e
        if discriminant < 0:
            return math.inf
        return 2 * e / (self.gain + math.sqrt(discriminant))


def _snapped(value):
    # 5.8 keV at 0.01 keV a bin is bin 580, not 579.99999.
    whole = round(value)
    return whole if abs(value - whole) <= 1e-9 * max(1.0, abs(value)) else value


class Roi:
    """A region of interest, its limits included, in keV or in bins."""

    __slots__ = ("name", "low", "high", "in_kev")

    def __init__(self, name, low, high, in_kev):
        if not _ROI_NAME.match(name):
            raise ValueError("roi name %r: letters, digits and '_' only" % name)
        low, high = float(low), float(high)
        if not (math.isfinite(low) and math.isfinite(high)):
            raise ValueError("roi %s: the limits must be finite numbers" % name)
        if not in_kev and (low < 0 or high < 0 or low != int(low) or high != int(high)):
            raise ValueError("roi %s: bins are whole numbers from 0" % name)
        self.name, self.low, self.high, self.in_kev = name, low, high, in_kev

    def bin_range(self, calibration, bins):
        """(first, last) bins of a spectrum of `bins` bins, or None outside it."""
        if self.in_kev and not calibration.calibrated:
            raise ValueError("roi %s is in keV, but the board has no calibration" % self.name)
        last = bins - 1.0
        first_bin, last_bin = self.low, self.high
        if self.in_kev:
            c = calibration
            slope_first, slope_last = c.gain, c.gain + 2 * c.quadratic * last
            if slope_first < 0 or slope_last < 0 or (slope_first == 0 and slope_last == 0):
                raise ValueError(
                    "the calibration does not rise over the %d bins (roi %s)" % (bins, self.name)
                )
            if self.high < c.kev(0) or self.low > c.kev(last):
                return None
            first_bin = 0 if self.low <= c.kev(0) else math.ceil(_snapped(c.bin(self.low)))
            last_bin = last if self.high >= c.kev(last) else math.floor(_snapped(c.bin(self.high)))
        first_bin, last_bin = max(first_bin, 0.0), min(last_bin, last)
        if first_bin > last_bin:
            return None
        return int(first_bin), int(last_bin)


class Settings:
    """What a device configures: pulse processing, input and gating, the
    waveform's settings, calibrations and regions of interest."""

    TABLES = ("dpp", "input", "gating", "waveform", "listwave", "calibration", "roi")
    WAVEFORM = {"decimation": 1, "trigger_mask": 0, "trigger_level": 0, "length": 1}
    LISTWAVE = {"decimation": 1, "length": 64, "extra": 0}

    def __init__(self):
        self.dpp = {}
        self.input = None
        self.gating = None
        self.waveform = dict(self.WAVEFORM)
        self.listwave = dict(self.LISTWAVE)
        self.calibrations = []  # (chain or "", board or -1, Calibration)
        self.rois = []
        self.source = "defaults"

    def calibration_for(self, chain, board):
        best, rank = Calibration(), -1
        for entry_chain, entry_board, calibration in self.calibrations:
            if (entry_chain and entry_chain != chain) or (0 <= entry_board != board):
                continue
            entry_rank = (2 if entry_chain else 0) + (1 if entry_board >= 0 else 0)
            if entry_rank > rank:
                best, rank = calibration, entry_rank
        return best

    @classmethod
    def from_mapping(cls, doc, source):
        """Settings from the tables of a settings file (parsed TOML or JSON);
        pulse-processing keys may also stand at the top level of a JSON
        object. Raises ValueError for anything the file reader refuses."""
        settings = cls()
        settings.source = source
        if not isinstance(doc, dict):
            raise ValueError("%s: the settings must be a table (a JSON object)" % source)
        fields = set(_ext.configuration_fields())
        for key, value in doc.items():
            if key in fields:
                settings.dpp[key] = value
            elif key == "dpp":
                settings._read_dpp(value, fields)
            elif key == "input":
                settings.input = settings._choice(value, "coupling", errors.InputMode, "input")
            elif key == "gating":
                settings.gating = settings._choice(value, "mode", errors.GatingMode, "gating")
            elif key in ("waveform", "listwave"):
                settings._read_numbers(key, value)
            elif key == "calibration":
                settings._read_calibrations(value)
            elif key == "roi":
                settings._read_rois(value)
            else:
                raise ValueError("%s: unknown key %r" % (source, key))
        names = [r.name for r in settings.rois]
        if len(set(names)) != len(names):
            raise ValueError("%s: a roi name appears twice" % source)
        return settings

    @classmethod
    def from_file(cls, path):
        if tomllib is None:
            raise ValueError("reading %s needs Python 3.11 (tomllib)" % path)
        try:
            with open(path, "rb") as f:
                doc = tomllib.load(f)
        except OSError as error:
            raise ValueError("%s: %s" % (path, error.strerror or error)) from None
        except tomllib.TOMLDecodeError as error:
            raise ValueError("%s: %s" % (path, error)) from None
        return cls.from_mapping(doc, path)

    @classmethod
    def from_json(cls, text):
        try:
            doc = json.loads(text)
        except ValueError as error:
            raise ValueError("the JSON settings: %s" % error) from None
        return cls.from_mapping(doc, "the JSON settings")

    def _read_dpp(self, table, fields):
        if not isinstance(table, dict):
            raise ValueError("%s: dpp must be a table" % self.source)
        for key, value in table.items():
            if key not in fields:
                raise ValueError("%s: unknown key dpp.%s" % (self.source, key))
            self.dpp[key] = value

    def _choice(self, table, key, enum, name):
        if not isinstance(table, dict) or set(table) - {key}:
            raise ValueError("%s: %s takes one key, %s" % (self.source, name, key))
        if key not in table:
            return None
        value = table[key]
        if not isinstance(value, str) or value not in enum.__members__:
            raise ValueError(
                "%s: %s.%s must be one of %s"
                % (self.source, name, key, ", ".join(enum.__members__))
            )
        return enum[value]

    def _read_numbers(self, name, table):
        target = getattr(self, name)
        if not isinstance(table, dict):
            raise ValueError("%s: %s must be a table" % (self.source, name))
        for key, value in table.items():
            if key not in target:
                raise ValueError("%s: unknown key %s.%s" % (self.source, name, key))
            if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                raise ValueError(
                    "%s: %s.%s must be a whole number from 0" % (self.source, name, key)
                )
            target[key] = value

    @staticmethod
    def _calibration(table, where):
        keys = ("offset_keV", "gain_keV_per_bin", "quadratic_keV_per_bin2")
        values = []
        for key in keys:
            value = table.get(key, 0.0)
            number = isinstance(value, (int, float)) and not isinstance(value, bool)
            if not number or not math.isfinite(value):
                raise ValueError("%s.%s must be a finite number" % (where, key))
            values.append(float(value))
        return Calibration(*values)

    def _read_calibrations(self, table):
        if not isinstance(table, dict):
            raise ValueError("%s: calibration must be a table" % self.source)
        coefficients = {"offset_keV", "gain_keV_per_bin", "quadratic_keV_per_bin2"}

        def board_of(key):
            match = re.match(r"^board_(\d+)$", key)
            return int(match.group(1)) if match else None

        def read(chain, table, where):
            own = {k: v for k, v in table.items() if k in coefficients}
            if own:
                board = -1
                self.calibrations.append((chain, board, self._calibration(own, where)))
            for key, value in table.items():
                if key in coefficients:
                    continue
                board = board_of(key)
                if not isinstance(value, dict):
                    raise ValueError("%s: unknown key %s.%s" % (self.source, where, key))
                if board is not None:
                    extra = set(value) - coefficients
                    if extra:
                        raise ValueError(
                            "%s: unknown key %s.%s.%s" % (self.source, where, key, extra.pop())
                        )
                    self.calibrations.append(
                        (chain, board, self._calibration(value, "%s.%s" % (where, key)))
                    )
                elif not chain:
                    try:
                        ipaddress.IPv4Address(key)
                    except ValueError:
                        raise ValueError(
                            "%s: unknown key %s.%s" % (self.source, where, key)
                        ) from None
                    read(key, value, '%s."%s"' % (where, key))
                else:
                    raise ValueError("%s: unknown key %s.%s" % (self.source, where, key))

        read("", table, "calibration")

    def _read_rois(self, entries):
        if not isinstance(entries, list):
            raise ValueError("%s: roi must be an array of tables: [[roi]]" % self.source)
        for entry in entries:
            if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
                raise ValueError("%s: a [[roi]] needs a name" % self.source)
            unknown = set(entry) - {"name", "from_keV", "to_keV", "from_bin", "to_bin"}
            if unknown:
                raise ValueError("%s: unknown key roi.%s" % (self.source, unknown.pop()))
            if "from_keV" in entry or "to_keV" in entry:
                low, high, in_kev = entry.get("from_keV"), entry.get("to_keV"), True
            else:
                low, high, in_kev = entry.get("from_bin"), entry.get("to_bin"), False
            if low is None or high is None or ("from_bin" in entry and in_kev):
                raise ValueError(
                    "%s: roi %s needs both limits: from_keV and to_keV, or from_bin and to_bin"
                    % (self.source, entry["name"])
                )
            self.rois.append(Roi(entry["name"], low, high, in_kev))


def _property_rois(lines):
    """ROIs of the device property: one per line, ``NAME FROM TO keV|bin``."""
    rois = []
    for line in lines:
        words = line.split()
        if len(words) != 4 or words[3] not in ("keV", "bin"):
            raise ValueError("rois: %r is not 'NAME FROM TO keV' nor 'NAME FROM TO bin'" % line)
        try:
            rois.append(Roi(words[0], float(words[1]), float(words[2]), words[3] == "keV"))
        except ValueError as error:
            raise ValueError("rois: %s" % error) from None
    return rois


def _utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# --- runs -----------------------------------------------------------------------


class _Run:
    """One acquisition of a device: what the worker reads and the attributes show."""

    def __init__(self, mode, boards, bins, seconds, points=0, wave_length=0):
        self.mode = mode  # "spectrum", "map", "list" or "waveform"
        self.start_time = _utc_now()
        self.boards = boards
        self.bins = bins
        self.seconds = seconds
        self.points = points
        self.point_ms = 0
        self.wave_length = wave_length
        self.began = time.monotonic()
        self.stop_asked = False
        self.got = [0] * boards  # map points or list events per board
        self.real_time = np.zeros(boards)
        self.live_time = np.zeros(boards)
        self.icr = np.zeros(boards)
        self.ocr = np.zeros(boards)
        # A map's points as read, per board, for its file: (ids, rates, bins).
        self.map_points = [[] for _ in range(boards)]
        # A list run's file, open while it runs, and each board's last statistics.
        self.list_file = None
        self.file_path = ""
        self.list_stats = [None] * boards
        self.flushed = 0.0


# --- the device ---------------------------------------------------------------------


class DppChain(Device):
    """One chain of DPP boards, reached through its master's address."""

    address = device_property(dtype=str, doc="IPv4 address of the chain's master board")
    bins = device_property(
        dtype=int, default_value=4096, doc="bins of a spectrum: 1024, 2048 or 4096"
    )
    calibration = device_property(
        dtype=(float,),
        default_value=[],
        doc="offset_keV, gain_keV_per_bin[, quadratic_keV_per_bin2] of every board "
        "(wins over the settings file's)",
    )
    rois = device_property(
        dtype=(str,),
        default_value=[],
        doc="regions of interest, one per line: 'NAME FROM TO keV' or 'NAME FROM TO bin' "
        "(wins over the settings file's)",
    )
    settings_file = device_property(
        dtype=str, default_value="", doc="a settings file as `vxn-dpp settings` prints it"
    )
    data_directory = device_property(
        dtype=str,
        default_value="",
        doc="where the NeXus file of each run goes, as `vxn-dpp acquire` writes it",
    )

    # --- life cycle ---------------------------------------------------------------

    def init_device(self):
        super().init_device()
        self._lock = threading.RLock()
        self._quit = threading.Event()
        self._wake = threading.Event()  # a run started, or the device goes
        self._worker = None
        self._chain = None
        self._boards = 0
        self._firmware = []
        self._firmware_words = []
        self._last_file = ""
        self._runs = 0
        self._connected = False
        self._fault = None  # why the chain counts as lost
        self._alarm = None  # which board flagged what
        self._run = None
        self._spectra = np.zeros((0, 0), np.uint64)
        self._waveform = np.zeros((0, 0), np.uint16)
        self._progress = 0.0
        self._stats = []
        self._last_push = 0.0
        self._data_ready = 0
        self._dynamic = set()
        for name in ("State", "spectra", "progress"):
            self.set_change_event(name, True, False)
        self.set_data_ready_event("spectra", True)
        self._address = (self.address or "").strip() or "no address"
        self._set_state(DevState.INIT, "connecting to the chain")
        try:
            self._read_properties()
        except ValueError as error:
            self._set_state(DevState.FAULT, "bad device property: %s" % error)
            return
        with _library_lock:
            owner = _owners.setdefault(self._address, self.get_name())
        if owner != self.get_name():
            self._set_state(DevState.FAULT, "the chain is already the device %s's" % owner)
            return
        self._worker = threading.Thread(
            target=self._work, name="DppChain %s" % self._address, daemon=True
        )
        self._worker.start()

    def delete_device(self):
        self._quit.set()
        self._wake.set()
        worker = self._worker
        if worker is not None and worker is not threading.current_thread():
            worker.join(5.0)
        self._worker = None
        with _library_lock:
            if _owners.get(getattr(self, "_address", None)) == self.get_name():
                del _owners[self._address]

    def _read_properties(self):
        if not self.address:
            raise ValueError("address is not set")
        try:
            self._address = str(ipaddress.IPv4Address(self.address.strip()))
        except ValueError:
            raise ValueError("address %r is no IPv4 address" % self.address) from None
        if self.bins not in DEPTHS:
            raise ValueError("bins must be 1024, 2048 or 4096, not %r" % self.bins)
        self._bins = self.bins
        self._settings = (
            Settings.from_file(self.settings_file) if self.settings_file else Settings()
        )
        calibration = list(self.calibration or [])
        if len(calibration) > 3 or (calibration and len(calibration) < 2):
            raise ValueError("calibration takes 2 or 3 numbers: offset, gain[, quadratic]")
        self._calibration = Calibration(*calibration) if calibration else None
        self._rois = _property_rois(self.rois) if self.rois else list(self._settings.rois)
        if len(self._rois) > MAX_ROIS:
            raise ValueError("at most %d regions of interest" % MAX_ROIS)
        # A region in keV needs a calibration: refused now, not at the first run.
        for b in range(MAX_BOARDS if self._settings.calibrations else 1):
            self._roi_ranges(b)
        self._data_directory = self.data_directory

    def _calibration_of(self, board):
        if self._calibration is not None:
            return self._calibration
        return self._settings.calibration_for(self._address, board)

    def _roi_ranges(self, board):
        calibration = self._calibration_of(board)
        return [roi.bin_range(calibration, self._bins) for roi in self._rois]

    # --- state and events ------------------------------------------------------------

    def _set_state(self, state, status):
        self.set_state(state)
        self.set_status("%s: %s" % (self.address or "no address", status))
        self.push_change_event("State", state)

    def _settle(self):
        """The state the device is in when it does not acquire."""
        if self._fault is not None:
            self._set_state(DevState.FAULT, self._fault)
        elif self._alarm is not None:
            self._set_state(DevState.ALARM, self._alarm)
        else:
            self._set_state(DevState.ON, "ready, %d boards" % self._boards)

    def _push_data(self, final=False):
        now = time.monotonic()
        if not final and now - self._last_push < PUSH_SECONDS:
            return
        self._last_push = now
        with self._lock:
            spectra = self._spectra.copy()
            progress = self._progress
            self._data_ready += 1
            counter = self._data_ready
        # Progress last: a client that sees 1.0 has had the run's last spectra.
        self.push_change_event("spectra", spectra)
        self.push_data_ready_event("spectra", counter)
        self.push_change_event("progress", progress)

    def _fail(self, error, what=None):
        """DevFailed for a library error, with its name, its text and the address."""
        if isinstance(error, errors.Error):
            reason = _code_name(error.code)
            text = "%s: %s" % (self._address, error)
        else:
            reason = "VXN_BadArgument"
            text = "%s: %s%s" % (self._address, what + ": " if what else "", error)
        _refuse(reason, text, "DppChain %s" % self._address)

    def _ready(self, what):
        """Refuses a command the device cannot take in its state."""
        state = self.get_state()
        if state not in (DevState.ON, DevState.ALARM):
            _refuse(
                "VXN_NotReady",
                "%s: %s refused while the device is %s (%s)"
                % (self._address, what, state, self.get_status()),
                "DppChain %s" % self._address,
            )

    # --- the worker: connection, health, runs ----------------------------------------

    def _work(self):
        with tango.EnsureOmniThread():
            while not self._quit.is_set():
                try:
                    if not self._connected:
                        self._connect()
                    elif self._run is not None:
                        self._follow_run()
                    else:
                        self._check_chain()
                except errors.Communication as error:
                    self._lose("chain lost: %s" % error)
                except Exception as error:  # the worker must outlive any one failure
                    self._abort_run(error)
                # A run's first spectra go out as soon as it started.
                self._wake.wait(POLL_SECONDS if self._run is not None else HEALTH_SECONDS)
                self._wake.clear()

    def _connect(self):
        try:
            if self._chain is None:
                self._chain = _shared_library().chain(self._address, timeout=1.0)
                boards = self._chain.boards
            else:
                boards = _ext.wait_chain_ready(self._address, 1000)
                self._chain.boards = boards
            words = [self._chain.firmware(b, timeout=COMMAND_SECONDS) for b in range(boards)]
            firmware = ["%d.%d.%d.%d" % w for w in words]
        except errors.Error as error:
            why = "chain not reachable: %s" % error
            if self._fault != why:
                self._fault = why
                self._set_state(DevState.FAULT, why)
            return
        with self._lock:
            if boards != self._boards:
                self._spectra = np.zeros((boards, self._bins), np.uint64)
                self._stats = [None] * boards
            self._boards = boards
            self._firmware = firmware
            self._firmware_words = words
            self._fault = None
            self._connected = True
        self._add_board_attributes(boards)
        self._settle()

    def _check_chain(self):
        try:
            _ext.boards_in_chain(self._address)
        except errors.Error as error:
            self._lose("chain lost: %s" % error)

    def _lose(self, why):
        with self._lock:
            run, self._run = self._run, None
            self._connected = False
            self._fault = why
        if run is not None:
            self._finish_list_file(run, (True, why))
            # The rescans that find the chain again resume once it is stopped.
            try:
                _ext.stop(self._address)
            except errors.Error:
                pass
            self._push_data(final=True)
        self._set_state(DevState.FAULT, why)

    def _abort_run(self, error):
        """Ends a run that failed for another reason than a lost chain (ALARM)."""
        self.error_stream("DppChain %s: %r" % (self._address, error))
        with self._lock:
            run, self._run = self._run, None
        if run is None:
            return
        self._alarm = "the run failed: %s" % error
        self._finish_list_file(run, (True, self._alarm))
        try:
            _ext.stop(self._address)
        except errors.Error:
            pass
        self._push_data(final=True)
        self._settle()

    def _board_flag(self, error, board):
        if isinstance(error, errors.Error) and _code_name(error.code) in _BOARD_FLAGS:
            self._alarm = "board %d: %s" % (board, error.text)
            return True
        return False

    def _follow_run(self):
        run = self._run
        try:
            if run.mode == "spectrum":
                ended = self._read_spectra(run)
            elif run.mode == "map":
                ended = self._read_map(run)
            elif run.mode == "list":
                ended = self._read_list(run)
            else:
                ended = self._read_waveform(run)
        except errors.Error as error:
            if isinstance(error, errors.Communication):
                self._lose("chain lost while acquiring: %s" % error)
                return
            if _code_name(error.code) == "EC_DATA_LOCK":
                return  # the store was busy growing: nothing lost, asked again
            if not self._board_flag(error, 0):
                raise
            ended = True
        if not ended and time.monotonic() - run.began > run.seconds + END_SECONDS:
            self._alarm = "the acquisition did not end in time"
            ended = True
        if not ended and not run.stop_asked:
            try:
                _ext.boards_in_chain(self._address)
            except errors.Error as error:
                self._lose("chain lost while acquiring: %s" % error)
                return
        if ended:
            try:
                self._chain.stop(timeout=COMMAND_SECONDS)
            except errors.Error as error:
                if isinstance(error, errors.Communication):
                    self._lose("chain lost at the end of the run: %s" % error)
                    return
            if run.mode == "list":
                self._finish_list_file(run)
            elif self._data_directory:
                self._write_file(run)
            with self._lock:
                self._progress = 1.0
                self._run = None
            self._push_data(final=True)
            self._settle()
        else:
            self._push_data()

    def _told(self, lost, board):
        # A data call that hands out data may tell of a loss or a flag with it.
        if lost is None:
            return
        if self._board_flag(lost, board):
            return
        raise lost

    def _read_spectra(self, run):
        ended = all(_ext.last_data_received(self._address, b) for b in range(run.boards))
        spectra = np.empty((run.boards, run.bins), np.uint64)
        stats = []
        for b in range(run.boards):
            data, _, raw, lost = _ext.get_data(self._address, b, run.bins)
            self._told(lost, b)
            spectra[b] = np.frombuffer(data, np.uint64, run.bins)
            stats.append(Statistics(raw))
        with self._lock:
            self._spectra = spectra
            self._stats = stats
            elapsed = max(s.real_time for s in stats) if stats else 0.0
            self._progress = 1.0 if ended else min(elapsed / run.seconds, 0.999)
        return ended or (run.stop_asked and time.monotonic() - run.stop_asked > END_SECONDS)

    def _read_map(self, run):
        ended = True
        for b in range(run.boards):
            received = _ext.last_data_received(self._address, b)
            waiting, lost = _ext.available(self._address, b)
            self._told(lost, b)
            waiting = min(waiting, run.points - run.got[b])
            if waiting:
                data, ids, rates, counters = _ext.get_all_data(self._address, b, run.bins, waiting)
                counts = np.frombuffer(data, np.uint16, waiting * run.bins)
                counts = counts.reshape(waiting, run.bins)
                points = np.zeros(waiting, _data.map_statistics_dtype())
                _data.fill_map_points(points, ids, rates, counters, waiting)
                if self._data_directory:
                    run.map_points[b].append(
                        (
                            np.frombuffer(ids, np.uint32, waiting).copy(),
                            np.frombuffer(rates, np.float64, 4 * waiting).copy(),
                            counts.copy(),
                        )
                    )
                with self._lock:
                    self._spectra[b] += counts.sum(axis=0, dtype=np.uint64)
                    run.real_time[b] += points["real_time"].sum()
                    run.live_time[b] += points["live_time"].sum()
                    run.icr[b], run.ocr[b] = points["icr"][-1], points["ocr"][-1]
                    run.got[b] += waiting
                ended = False
            elif not (received or run.got[b] == run.points):
                ended = False
        with self._lock:
            self._stats = self._run_statistics(run)
            self._progress = 1.0 if ended else min(min(run.got) / max(run.points, 1), 0.999)
        return ended

    def _read_list(self, run):
        ended = True
        for b in range(run.boards):
            waiting, lost = _ext.available(self._address, b)
            self._told(lost, b)
            if not waiting:
                if _ext.last_data_received(self._address, b):
                    if not _ext.available(self._address, b)[0]:
                        continue
                ended = False
                continue
            ended = False
            take = min(waiting, 1 << 20)
            data, _, raw, lost = _ext.get_data(self._address, b, take)
            self._told(lost, b)
            energies = np.frombuffer(data, np.uint64, take) & np.uint64(0xFFFF)
            # Energies run over 16 bits; the histogram has the device's bins.
            shift = 16 - int(math.log2(run.bins))
            channels = (energies >> np.uint64(shift)).astype(np.intp)
            histogram = np.bincount(channels, minlength=run.bins)
            statistics = Statistics(raw)
            run.list_stats[b] = raw
            if run.list_file is not None:
                try:
                    run.list_file.append(b, np.frombuffer(data, np.uint64, take))
                except OSError as error:
                    self._list_file_failed(run, error)
            with self._lock:
                self._spectra[b] += histogram[: run.bins].astype(np.uint64)
                run.got[b] += take
                run.real_time[b], run.live_time[b] = statistics.real_time, statistics.live_time
                run.icr[b], run.ocr[b] = statistics.icr, statistics.ocr
        # Readers of the growing file see the events at about the pace of the spectra.
        if run.list_file is not None and time.monotonic() - run.flushed >= PUSH_SECONDS:
            run.flushed = time.monotonic()
            try:
                run.list_file.flush()
            except OSError as error:
                self._list_file_failed(run, error)
        with self._lock:
            self._stats = self._run_statistics(run)
            elapsed = time.monotonic() - run.began
            self._progress = 1.0 if ended else min(elapsed / run.seconds, 0.999)
        return ended

    def _read_waveform(self, run):
        size = run.wave_length * WAVE_SLOTS
        have = [_ext.available(self._address, b)[0] for b in range(run.boards)]
        complete = all(h >= size for h in have)
        if complete or run.stop_asked:
            waves = np.zeros((run.boards, size - 1), np.uint16)
            for b in range(run.boards):
                if have[b] >= size:
                    samples = _ext.get_wave_data(self._address, b, size)
                    waves[b] = np.frombuffer(samples, np.uint16, size - 1)
            with self._lock:
                self._waveform = waves
        with self._lock:
            self._progress = 1.0 if complete else min(min(have) / size, 0.999)
        return complete or run.stop_asked

    def _file_run(self, run, nexus):
        """What the writer takes of a run: its file's path, the run's options
        and the boards, each with the settings rows `vxn-dpp acquire` writes
        for the mode, the calibration and, for spectral modes, the regions."""
        with self._lock:
            self._runs += 1
            number = self._runs
        record = self._chain.configuration("all")
        rows = nexus.dpp_settings(
            {name: getattr(record, name) for name in _ext.configuration_fields()}
        )
        if self._settings.input is not None:
            i = self._settings.input
            rows.append(("input_coupling", float(i), i.name, "", "input coupling"))
        if self._settings.gating is not None:
            g = self._settings.gating
            rows.append(("gating", float(g), g.name, "", "gating of map points"))
        info = {
            "title": "%s of %s" % (run.mode, self._address),
            "mode": run.mode,
            "program_version": ".".join(_ext.version.split(".")[:3]),
            "start_time": run.start_time,
            "compression": "bitshuffle",
        }
        if run.mode == "waveform":
            w = self._settings.waveform
            rows += [
                ("waveform_" + key, float(w[key]), "", units, doc)
                for key, units, doc in _WAVEFORM_ROWS
            ]
            # One sample per tick of the 8 ns processing clock, times the decimation.
            info["sample_period_us"] = 0.008 * w["decimation"]
        if run.mode in ("spectrum", "map"):
            rows.append(("bins", float(run.bins), "", "", "1024, 2048 or 4096"))
        if run.mode == "map":
            rows.append(("points", float(run.points), "", "", "map points"))
            rows.append(("point_time", float(run.point_ms), "", "ms", "time per point"))
        rows.append(("time", run.seconds, "", "s", "acquisition time"))
        boards = []
        for b in range(run.boards):
            calibration = self._calibration_of(b)
            rois = []
            if run.mode in ("spectrum", "map"):
                for roi, limits in zip(self._rois, self._roi_ranges(b)):
                    if limits is not None:
                        kev = (0.0, 0.0)
                        if calibration.calibrated:
                            kev = (calibration.kev(limits[0]), calibration.kev(limits[1]))
                        rois.append((roi.name,) + tuple(limits) + kev)
            boards.append(
                {
                    "chain": self._address,
                    "index": b,
                    "firmware": "%d.%d.%d type %d" % tuple(self._firmware_words[b]),
                    "settings": rows,
                    "calibration": (calibration.offset, calibration.gain, calibration.quadratic),
                    "rois": rois,
                    "statistics": None,
                }
            )
        name = "%s_%s_%d.h5" % (
            self.get_name().replace("/", "_"),
            run.start_time.replace(":", "").replace("-", ""),
            number,
        )
        return os.path.join(self._data_directory, name), info, boards

    @staticmethod
    def _file_statistics(raw):
        return None if raw is None else tuple(getattr(raw, name) for name in _STATISTICS_FIELDS)

    @staticmethod
    def _file_end(run):
        return (
            _utc_now(),
            bool(run.stop_asked),
            "stopped by a client (Stop)" if run.stop_asked else "",
        )

    def _write_file(self, run):
        """The NeXus file of a spectrum, map or waveform run, as `vxn-dpp
        acquire --mode MODE` writes it."""
        try:
            import _vxn_nexus
        except ImportError as error:  # a build without HDF5
            self._alarm = "the run's file was not written: %s" % error
            return

        with self._lock:
            spectra, stats = self._spectra.copy(), list(self._stats)
            waves = self._waveform.copy()
        path, info, boards = self._file_run(run, _vxn_nexus)
        for b, board in enumerate(boards):
            if run.mode == "waveform":
                board["samples"] = np.ascontiguousarray(waves[b], np.uint16)
            elif run.mode == "map":
                # The regions' sums over the points are the writer's, as in acquire.
                parts = run.map_points[b]
                board["points"] = tuple(
                    np.concatenate([p[k] for p in parts]) if parts else np.zeros(0, dtype)
                    for k, dtype in enumerate((np.uint32, np.float64, np.uint16))
                )
            else:
                raw = stats[b].raw if stats[b] is not None else None
                live = raw.live_time / 1e6 if raw is not None else 0.0
                results = []
                for name, first, last, _, _ in board["rois"]:
                    counts = int(spectra[b, first : last + 1].sum())
                    results.append((name, counts, counts / live if live > 0 else 0.0))
                board["counts"] = np.ascontiguousarray(spectra[b], np.uint64)
                board["roi_counts"] = results
                board["statistics"] = self._file_statistics(raw)
        info["end_time"], info["interrupted"], info["reason"] = self._file_end(run)
        try:
            _vxn_nexus.write_run(path, info, boards)
        except OSError as error:
            self._alarm = "the run's file was not written: %s" % error
            return
        with self._lock:
            self._last_file = path

    def _open_list_file(self, run):
        """A list run's file, made before it starts, as `vxn-dpp acquire`
        makes it: the events go into it as they are read."""
        try:
            import _vxn_nexus

            path, info, boards = self._file_run(run, _vxn_nexus)
            run.list_file = _vxn_nexus.ListFile(path, info, boards)
            run.file_path = path
        except (ImportError, OSError) as error:
            self._alarm = "the run's file was not written: %s" % error

    def _list_file_failed(self, run, error):
        run.list_file = None
        self._alarm = "the run's file was not written: %s" % error

    def _finish_list_file(self, run, end=None):
        """Ends the list run's file with each board's last statistics;
        `end`: (interrupted, reason) of a run that ended otherwise than by
        its time or a Stop."""
        file, run.list_file = run.list_file, None
        if file is None:
            return
        end_time, interrupted, reason = self._file_end(run)
        if end is not None:
            interrupted, reason = end
        stats = [
            self._file_statistics(raw if raw is not None and raw.real_time != 0 else None)
            for raw in run.list_stats
        ]
        try:
            file.finish(end_time, interrupted, reason, stats)
        except OSError as error:
            self._list_file_failed(run, error)
            return
        with self._lock:
            self._last_file = run.file_path

    @staticmethod
    def _run_statistics(run):
        stats = []
        for b in range(run.boards):
            s = Statistics.__new__(Statistics)
            s.raw = None
            s.real_time, s.live_time = float(run.real_time[b]), float(run.live_time[b])
            s.icr, s.ocr = float(run.icr[b]), float(run.ocr[b])
            s.dead_time = 100.0 * (1.0 - s.live_time / s.real_time) if s.real_time > 0 else 0.0
            stats.append(s)
        return stats

    # --- commands ---------------------------------------------------------------------

    @command(
        dtype_in=str,
        doc_in="empty: the settings_file property (or the defaults); else a JSON object "
        "with the settings file's tables, or pulse-processing keys at its top level",
    )
    def Configure(self, text):
        try:
            if text.strip():
                settings = Settings.from_json(text)
            elif self.settings_file:
                settings = Settings.from_file(self.settings_file)
            else:
                settings = Settings()
            if settings.waveform["length"] > MAX_WAVE_LENGTH or not settings.waveform["length"]:
                raise ValueError("waveform.length must be 1 to %d" % MAX_WAVE_LENGTH)
        except ValueError as error:
            self._fail(error, "Configure")
        self._ready("Configure")
        chain = self._chain
        try:
            # Every value is checked before the first one is sent.
            record = chain._record(_ext.ALL_BOARDS, settings.dpp)
            rois = self._rois if self.rois else settings.rois
            calibration = self._calibration
            for b in range(self._boards):
                c = calibration or settings.calibration_for(self._address, b)
                for roi in rois:
                    roi.bin_range(c, self._bins)
        except (TypeError, ValueError) as error:
            if isinstance(error, errors.Error):
                self._fail(error)
            self._fail(error, "Configure")
        try:
            chain._wait(chain.write_configuration(record), COMMAND_SECONDS, "configure")
            if settings.input is not None:
                chain.configure_input(settings.input, timeout=COMMAND_SECONDS)
            if settings.gating is not None:
                chain.configure_gating(settings.gating, timeout=COMMAND_SECONDS)
        except errors.Error as error:
            self._fail(error)
        with self._lock:
            if text.strip() or self.settings_file:
                self._settings = settings
                if not self.rois:
                    self._rois = list(settings.rois)

    def _start(self, run, start, what):
        with self._lock:
            self._alarm = None
            self._spectra = np.zeros((run.boards, run.bins), np.uint64)
            self._stats = [None] * run.boards
            self._progress = 0.0
        if run.mode == "list" and self._data_directory:
            self._open_list_file(run)
        try:
            start()
        except errors.Error as error:
            # Nothing was acquired: no file.
            if run.list_file is not None:
                run.list_file = None
                try:
                    os.remove(run.file_path)
                except OSError:
                    pass
            self._settle()
            self._fail(error)
        with self._lock:
            self._run = run
        self._last_push = 0.0
        self._wake.set()
        self._set_state(DevState.RUNNING, "%s running" % what)
        self.push_change_event("progress", 0.0)

    @staticmethod
    def _seconds(value, what):
        value = float(value)
        if not math.isfinite(value) or value <= 0 or value > MAX_SECONDS:
            raise _out_of_range(
                what, "the time must be above 0 s and at most %g s, not %r" % (MAX_SECONDS, value)
            )
        return value

    @command(dtype_in=float, doc_in="seconds to acquire: above 0, at most a day")
    def StartSpectrum(self, seconds):
        try:
            seconds = self._seconds(seconds, "StartSpectrum")
        except errors.Error as error:
            self._fail(error)
        self._ready("StartSpectrum")
        run = _Run("spectrum", self._boards, self._bins, seconds)
        chain = self._chain
        self._start(
            run,
            lambda: chain._wait(
                chain._send(_ext.start, "spectrum start", seconds, run.bins),
                COMMAND_SECONDS,
                "start",
            ),
            "spectrum of %g s" % seconds,
        )

    @command(dtype_in=(float,), doc_in="[seconds_per_point, points]")
    def StartMap(self, argument):
        try:
            if len(argument) != 2:
                raise _out_of_range("StartMap", "takes [seconds_per_point, points]")
            per_point, points = float(argument[0]), argument[1]
            milliseconds = round(per_point * 1000) if math.isfinite(per_point) else -1
            if not 1 <= milliseconds <= MAX_SECONDS * 1000:
                raise _out_of_range("StartMap", "a point lasts 1 ms to a day, not %r s" % per_point)
            whole = points == int(points) and 1 <= points <= 16777215
            if not whole or milliseconds * points >= 2**32:
                raise _out_of_range("StartMap", "points: 1 to 16777215, %r is not" % points)
            points = int(points)
        except errors.Error as error:
            self._fail(error)
        self._ready("StartMap")
        run = _Run("map", self._boards, self._bins, milliseconds * points / 1000.0, points=points)
        run.point_ms = milliseconds
        chain = self._chain
        self._start(
            run,
            lambda: chain._wait(
                chain._send(_ext.start_map, "map start", milliseconds, points, run.bins),
                COMMAND_SECONDS,
                "start",
            ),
            "map of %d points" % points,
        )

    @command(dtype_in=float, doc_in="seconds to acquire list data: above 0, at most a day")
    def StartList(self, seconds):
        try:
            seconds = self._seconds(seconds, "StartList")
        except errors.Error as error:
            self._fail(error)
        self._ready("StartList")
        run = _Run("list", self._boards, self._bins, seconds)
        chain = self._chain
        self._start(
            run,
            lambda: chain._wait(
                chain._send(_ext.start_list, "list start", seconds), COMMAND_SECONDS, "start"
            ),
            "list of %g s" % seconds,
        )

    @command(doc_in="records a waveform per board with the [waveform] settings of Configure")
    def StartWaveform(self):
        w = self._settings.waveform
        if not 1 <= w["length"] <= MAX_WAVE_LENGTH:
            self._fail(
                _out_of_range("StartWaveform", "waveform.length must be 1 to %d" % MAX_WAVE_LENGTH)
            )
        self._ready("StartWaveform")
        run = _Run("waveform", self._boards, self._bins, 1.0, wave_length=w["length"])
        chain = self._chain
        self._start(
            run,
            lambda: chain._wait(
                chain._send(
                    _ext.start_waveform,
                    "waveform start",
                    0,
                    w["decimation"],
                    w["trigger_mask"],
                    w["trigger_level"],
                    1.0,
                    w["length"],
                ),
                COMMAND_SECONDS,
                "start",
            ),
            "waveform",
        )

    @command(doc_in="stops the acquisition; the data that came stay")
    def Stop(self):
        if self._chain is None or not self._connected:
            self._ready("Stop")
        try:
            self._chain.stop(timeout=COMMAND_SECONDS)
        except errors.Error as error:
            self._fail(error)
        with self._lock:
            if self._run is not None and not self._run.stop_asked:
                self._run.stop_asked = time.monotonic()

    @command(doc_in="resets every board of the chain; ends a run and clears ALARM")
    def Reset(self):
        if self._chain is None or not self._connected:
            self._ready("Reset")
        try:
            self._chain._wait(self._chain.global_reset_async(), COMMAND_SECONDS, "reset")
        except errors.Error as error:
            self._fail(error)
        with self._lock:
            run, self._run = self._run, None
            self._alarm = None
        if run is not None:
            self._finish_list_file(run, (True, "reset by a client (Reset)"))
        self._settle()

    def _board(self, value):
        if value != int(value) or not 0 <= value < self._boards:
            raise _out_of_range(
                "board %r" % value, "the chain has boards 0 to %d" % (self._boards - 1)
            )
        return int(value)

    @command(dtype_in=(int,), doc_in="[board, register]", dtype_out=int, doc_out="its value")
    def ReadRegister(self, argument):
        try:
            if len(argument) != 2:
                raise _out_of_range("ReadRegister", "takes [board, register]")
            if not self._connected:
                self._ready("ReadRegister")
            board = self._board(argument[0])
            if not 0 <= argument[1] <= 0xFFFF:
                raise _out_of_range("register %d" % argument[1], "registers are 0 to 65535")
            return self._chain.read_register(board, int(argument[1]))
        except errors.Error as error:
            self._fail(error)

    @command(
        dtype_in=(int,),
        doc_in="[board, DPP parameter, value]: written through the parameter window",
    )
    def WriteRegister(self, argument):
        try:
            if len(argument) != 3:
                raise _out_of_range("WriteRegister", "takes [board, parameter, value]")
            if not self._connected:
                self._ready("WriteRegister")
            board = self._board(argument[0])
            if not 0 <= argument[1] <= 0xFFFF:
                raise _out_of_range("parameter %d" % argument[1], "parameters are 0 to 65535")
            if not 0 <= argument[2] <= 0xFFFFFFFF:
                raise _out_of_range("value %d" % argument[2], "values are 0 to 2^32 - 1")
            self._chain.write_register(
                board, int(argument[1]), int(argument[2]), timeout=COMMAND_SECONDS
            )
        except errors.Error as error:
            self._fail(error)

    # --- attributes ---------------------------------------------------------------------

    @attribute(dtype=int, doc="boards in the chain")
    def boards(self):
        return self._boards

    @attribute(
        dtype=(str,), max_dim_x=MAX_BOARDS, doc="firmware release per board, MAJOR.MINOR.PATCH.TYPE"
    )
    def firmware(self):
        return list(self._firmware)

    @attribute(
        dtype=((np.uint64,),), max_dim_x=4096, max_dim_y=MAX_BOARDS, doc="counts: boards x bins"
    )
    def spectra(self):
        with self._lock:
            return self._spectra.copy()

    @attribute(
        dtype=((float,),),
        max_dim_x=4096,
        max_dim_y=MAX_BOARDS,
        unit="keV",
        doc="energy of every bin per board; NaN for a board with no calibration",
    )
    def energy_axis(self):
        axis = np.full((self._boards, self._bins), np.nan)
        bins = np.arange(self._bins, dtype=float)
        for b in range(self._boards):
            c = self._calibration_of(b)
            if c.calibrated:
                axis[b] = c.kev(bins)
        return axis

    @attribute(
        dtype=((np.uint16,),),
        max_dim_x=MAX_WAVE_LENGTH * WAVE_SLOTS,
        max_dim_y=MAX_BOARDS,
        doc="samples of the last waveform per board, ADC units",
    )
    def waveform(self):
        with self._lock:
            return self._waveform.copy()

    def _statistic(self, name):
        with self._lock:
            stats = self._stats
        return [getattr(s, name) if s is not None else 0.0 for s in stats]

    @attribute(dtype=(float,), max_dim_x=MAX_BOARDS, unit="s", doc="real time per board")
    def real_time(self):
        return self._statistic("real_time")

    @attribute(dtype=(float,), max_dim_x=MAX_BOARDS, unit="s", doc="live time per board")
    def live_time(self):
        return self._statistic("live_time")

    @attribute(dtype=(float,), max_dim_x=MAX_BOARDS, unit="1/s", doc="input count rate per board")
    def icr(self):
        return self._statistic("icr")

    @attribute(dtype=(float,), max_dim_x=MAX_BOARDS, unit="1/s", doc="output count rate per board")
    def ocr(self):
        return self._statistic("ocr")

    @attribute(
        dtype=(float,),
        max_dim_x=MAX_BOARDS,
        unit="%",
        doc="dead time per board: 100 x (1 - live/real)",
    )
    def dead_time(self):
        return self._statistic("dead_time")

    @attribute(
        dtype=(str,),
        max_dim_x=MAX_ROIS,
        doc="names of the regions of interest, in roi_counts' order",
    )
    def roi_names(self):
        return [r.name for r in self._rois]

    @attribute(
        dtype=((np.uint64,),),
        max_dim_x=MAX_ROIS,
        max_dim_y=MAX_BOARDS,
        doc="counts per board and region of interest",
    )
    def roi_counts(self):
        with self._lock:
            spectra = self._spectra.copy()
        counts = np.zeros((spectra.shape[0], len(self._rois)), np.uint64)
        for b in range(spectra.shape[0]):
            for r, limits in enumerate(self._roi_ranges(b)):
                if limits is not None and limits[1] < spectra.shape[1]:
                    counts[b, r] = spectra[b, limits[0] : limits[1] + 1].sum()
        return counts

    @attribute(
        dtype=str,
        doc="the NeXus file of the last run (data_directory set), else empty",
    )
    def last_file(self):
        return self._last_file

    @attribute(dtype=float, min_value=0.0, max_value=1.0, doc="fraction of the run done")
    def progress(self):
        return self._progress

    # --- per board: spectrum_<n> -------------------------------------------------------

    def _add_board_attributes(self, boards):
        for b in range(boards):
            name = "spectrum_%d" % b
            if name in self._dynamic:
                continue
            self.add_attribute(
                tango.SpectrumAttr(name, tango.DevULong64, tango.AttrWriteType.READ, max(DEPTHS)),
                r_meth=self._read_board_spectrum,
            )
            self._dynamic.add(name)

    def _read_board_spectrum(self, attr):
        board = int(attr.get_name().rsplit("_", 1)[1])
        with self._lock:
            spectra = self._spectra
        if board < spectra.shape[0]:
            attr.set_value(spectra[board].copy())
        else:
            attr.set_value(np.zeros(0, np.uint64))
            attr.set_quality(AttrQuality.ATTR_INVALID)


def main(argv=None):
    """``vxn-dpp-tango INSTANCE [Tango options]``: serves the DppChain devices of INSTANCE."""
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] in ("-h", "--help"):
        sys.stdout.write(
            "usage: vxn-dpp-tango INSTANCE [-file=devices.db] [-ORBendPoint giop:tcp:HOST:PORT] "
            "[Tango options]\n"
        )
        return 0 if argv else 2
    from tango.server import run

    run((DppChain,), args=[SERVER_NAME] + argv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
