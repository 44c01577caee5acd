"""The library, its chains and their commands."""

import atexit
import math
import os
import threading
import time
import warnings

from . import _answers, _data, _ext, errors
from ._numpy import numpy
from .errors import ErrorCode

# How long a blocking command waits for its answer unless told otherwise.
COMMAND_TIMEOUT = 10.0
# How long an acquisition may take past its own time to end, unless told.
END_TIMEOUT = 10.0
# Pause between looks at a store that had nothing.
POLL_SECONDS = 0.002
# The most events a list run takes from a board's store at a time. A reader
# that keeps up takes what a few milliseconds brought (blocks that stay in
# the processor's cache while they are decoded); one that fell behind, at
# the start of a full-rate stream say, must take much more per call to catch
# up: each call waits for the store's lock, which the library holds while it
# grows the store for the backlog.
LIST_BLOCK = 1 << 20
# What the library tells with a board's data when the board lost data on its
# own side; the board goes on sending.
_BOARD_LOSSES = (ErrorCode.EC_HW_MEMORY_FULL, ErrorCode.EC_MISSED_SPECTRUM)

_library_lock = threading.Lock()
_open_library = None


def _out_of_range(what, text, setting=None):
    error = errors.OutOfRange(ErrorCode.EC_OUT_OF_RANGE, what, text)
    error.setting = setting
    return error


def _seconds(value, what, allow_zero=False):
    seconds = float(value)
    if not math.isfinite(seconds) or seconds < 0 or (seconds == 0 and not allow_zero):
        raise _out_of_range(what, "the time must be above 0 s, not %r" % (value,))
    return seconds


class Library:
    """The library, open for as long as this object is (a context manager).

    ::

        with vxn_dpp.Library() as lib:
            chain = lib.chain("127.0.0.2", timeout=10)
            ...

    Opening initialises the library (InitLibrary) and registers the callback
    that resolves the futures of asynchronous commands; closing forgets the
    chains it connected and closes the library (CloseLibrary). One Library
    may be open at a time in a process: opening a second one raises
    :class:`AlreadyInitialised`.

    Args:
        quiet: keep the library's discovery lines off standard output (it sets
            the environment variable VXN_DPP_QUIET, which the library reads).
    """

    def __init__(self, quiet=True):
        global _open_library
        if quiet:
            os.environ["VXN_DPP_QUIET"] = "1"
        self._answers = _answers.Answers()
        self._chains = {}
        self._closed = False
        with _library_lock:
            if _open_library is not None:
                raise errors.AlreadyInitialised(
                    ErrorCode.EC_ALREADY_INITIALIZED,
                    "opening a Library",
                    "another Library of this process is still open: close it first",
                )
            _ext.init_library()
            try:
                _ext.register_callback(self._answers)
            except BaseException:
                _ext.close_library()
                raise
            _open_library = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<vxn_dpp.Library %s, chains %s>" % (
            "closed" if self._closed else "open",
            sorted(self._chains),
        )

    @property
    def chains(self):
        """The chains this Library connected, by address."""
        return dict(self._chains)

    def chain(self, address, timeout=10.0):
        """The chain whose master board has `address`, once it is connected.

        Adds the address to the library's query and waits at most `timeout`
        seconds for the chain to be connected and its boards discovered.

        Raises:
            ChainTimeout: nothing answered at the address within `timeout`;
            Communication: the master answered but discovery did not complete;
            UnknownChain: the address is not a chain the library can reach.
        """
        address = str(address)
        timeout = _seconds(timeout, "waiting for the chain %s" % address, allow_zero=True)
        _ext.add_to_query(address)
        began = time.monotonic()
        try:
            boards = _ext.wait_chain_ready(address, int(math.ceil(timeout * 1000)))
        except errors.UnknownChain as error:
            # The library tells a wait that ran out without any answer with
            # the code of an unknown address; the wait is what failed.
            if time.monotonic() - began >= timeout * 0.9:
                raise errors.ChainTimeout(
                    error.code,
                    "waiting for the chain %s" % address,
                    "nothing answered within %g s (%s)" % (timeout, error.text),
                ) from None
            raise
        chain = self._chains.get(address)
        if chain is None:
            chain = self._chains[address] = Chain(self, address, boards)
        else:
            chain.boards = boards
        return chain

    def forget(self, chain):
        """Removes the chain from the library's query; the library closes it."""
        address = chain.address if isinstance(chain, Chain) else str(chain)
        _ext.remove_from_query(address)
        self._chains.pop(address, None)

    def close(self):
        """Forgets the chains and closes the library; later calls do nothing."""
        global _open_library
        with _library_lock:
            if self._closed:
                return
            self._closed = True
            try:
                for address in list(self._chains):
                    try:
                        _ext.remove_from_query(address)
                    except errors.Error:
                        pass  # closing drops it anyway
                self._chains.clear()
                _ext.close_library()
            finally:
                _open_library = None
                self._answers.fail_all(
                    errors.NotInitialised(
                        ErrorCode.EC_NOT_INITIALIZED, "the command", "the Library was closed"
                    )
                )


@atexit.register
def _close_at_exit():
    # A program that ends without closing leaves the boards its connections
    # closed cleanly all the same.
    library = _open_library
    if library is not None:
        try:
            library.close()
        except errors.Error:
            pass


def _board_number(board, allow_all=True):
    if board == "all" and allow_all:
        return _ext.ALL_BOARDS
    if isinstance(board, bool) or not isinstance(board, int):
        try:
            board = board.__index__()
        except AttributeError:
            raise TypeError(
                "board must be a board number%s, not %r" % (' or "all"' if allow_all else "", board)
            ) from None
    if not 0 <= board <= 0xFFFF:
        raise _out_of_range("board %d" % board, "no such board number")
    return board


class Statistics:
    """Statistics of a spectrum or of list data, in seconds and counts per second.

    Attributes:
        real_time, live_time: seconds;
        icr, ocr: input and output count rates, counts/s;
        dead_time: percent, 100 x (1 - live_time / real_time);
        raw: the library's statistics record (microseconds, kcps, counters).
    """

    __slots__ = ("real_time", "live_time", "icr", "ocr", "dead_time", "raw")

    def __init__(self, raw):
        self.raw = raw
        self.real_time = raw.real_time / 1e6
        self.live_time = raw.live_time / 1e6
        self.icr = raw.ICR * 1000.0
        self.ocr = raw.OCR * 1000.0
        self.dead_time = (
            100.0 * (1.0 - raw.live_time / raw.real_time) if raw.real_time > 0 else 0.0
        )

    def __getattr__(self, name):
        # The counters (measured, detected, ...) of the raw record.
        if name == "raw":
            raise AttributeError(name)
        return getattr(self.raw, name)

    def __repr__(self):
        return (
            "Statistics(real_time=%.6g s, live_time=%.6g s, icr=%.6g/s, ocr=%.6g/s, "
            "dead_time=%.3g %%)"
            % (self.real_time, self.live_time, self.icr, self.ocr, self.dead_time)
        )


class Spectrum(Statistics):
    """One board's spectrum: ``counts`` (numpy uint64, one entry per bin), the
    statistics as in :class:`Statistics` (``statistics`` is the raw record),
    ``board`` and ``spectrum_id``."""

    __slots__ = ("board", "counts", "spectrum_id")

    def __init__(self, board, counts, spectrum_id, raw):
        super().__init__(raw)
        self.board = board
        self.counts = counts
        self.spectrum_id = spectrum_id

    @property
    def statistics(self):
        return self.raw

    def __repr__(self):
        return "Spectrum(board=%d, bins=%d, total=%d, %s)" % (
            self.board,
            self.counts.shape[0],
            int(self.counts.sum()),
            Statistics.__repr__(self),
        )


class MapData:
    """One board's map: ``counts`` (numpy uint16, points x bins: the library
    cuts map bins to 16 bits) and ``points``, a structured array of each
    point's spectrum_id, real_time and live_time (s), icr and ocr (counts/s),
    dead_time (%), time (the board's time counter, us), the ten counters and
    the header words."""

    __slots__ = ("board", "counts", "points")

    def __init__(self, board, counts, points):
        self.board = board
        self.counts = counts
        self.points = points

    def __repr__(self):
        return "MapData(board=%d, points=%d, bins=%d)" % (
            self.board,
            self.counts.shape[0],
            self.counts.shape[1],
        )


class Chain:
    """A chain of boards, reached through its master's address.

    Made by :meth:`Library.chain`. ``boards`` is the number of boards. Board
    arguments are board numbers (0 = master) or ``"all"``.

    Commands come in two forms: ``name_async(...)`` sends the command and
    returns a :class:`concurrent.futures.Future` of its :class:`Answer`
    (or of the :class:`Error` of its failure); ``name(...)`` waits for that
    answer at most ``timeout`` seconds and returns what it means.
    """

    def __init__(self, library, address, boards):
        self._library = library
        self.address = address
        self.boards = boards
        self._written = {}  # board number or ALL_BOARDS -> configuration record

    def __repr__(self):
        return "<vxn_dpp.Chain %s, %d board%s>" % (
            self.address,
            self.boards,
            "" if self.boards == 1 else "s",
        )

    # --- commands ----------------------------------------------------------

    def _claim(self, call_id, what, family=None):
        return self._library._answers.claim(call_id, what, family)

    def _send(self, command, what, *args, family=None):
        return self._claim(command(self.address, *args), what, family)

    @staticmethod
    def _wait(future, timeout, what):
        return _answers.wait(future, timeout, what)

    def firmware_async(self, board):
        """Future of the READ answer with the board's firmware release words."""
        board = _board_number(board, allow_all=False)
        return self._send(_ext.get_firmware, "firmware of board %d" % board, board)

    def firmware(self, board, timeout=COMMAND_TIMEOUT):
        """The board's firmware release: (major, minor, patch, type)."""
        answer = self._wait(self.firmware_async(board), timeout, "firmware")
        return tuple(answer.words[:4])

    def is_running_async(self, board=0):
        """Future of the READ answer {1} while the board acquires, {0} otherwise."""
        board = _board_number(board, allow_all=False)
        return self._send(_ext.is_running, "running state", board)

    def is_running(self, board=0, timeout=COMMAND_TIMEOUT):
        """Whether the board acquires."""
        return bool(self._wait(self.is_running_async(board), timeout, "running state").words[0])

    def _base(self, board):
        # What was written to the board itself, else to all boards.
        for key in (board, _ext.ALL_BOARDS):
            if key in self._written:
                return self._written[key]
        return _ext.default_configuration()

    def _record(self, board, settings):
        base = self._base(board)
        fields = _ext.configuration_fields()
        for name in settings:
            if name not in fields:
                raise TypeError("configure() got an unknown setting %r" % name)
        record = _ext.copy_configuration(base)
        for name, value in settings.items():
            try:
                setattr(record, name, value)
            except OverflowError:
                raise _out_of_range(
                    "configure", "%s: %r does not fit the setting" % (name, value), name
                ) from None
        refused = _ext.check_configuration(record)
        if refused is not None:
            name, text = refused
            raise _out_of_range("configure", "%s: %s" % (name, text), name)
        return record

    def configuration(self, board="all"):
        """A copy of the configuration record ``configure`` starts from for
        `board`: the last one this Chain wrote there, else the defaults."""
        return _ext.copy_configuration(self._base(_board_number(board)))

    def configure_async(self, board="all", **settings):
        """Like :meth:`configure`, returning the Future of the WRITE answer."""
        board = _board_number(board)
        record = self._record(board, settings)
        return self.write_configuration(record, board)

    def configure(self, board="all", timeout=COMMAND_TIMEOUT, **settings):
        """Writes the pulse-processing settings of one board or of all.

        Keywords are fields of the configuration record (``gain=2.0``,
        ``peaking_time=64``...); the others keep the values this Chain last
        wrote to that board (to ``"all"`` for ``board="all"``), or, before
        that, the defaults of ``default_configuration()``. Every value is
        checked before anything is sent.

        Raises:
            TypeError: an unknown setting, or a value of the wrong type;
            OutOfRange: a value the library refuses (``error.setting`` names it).
        """
        future = self.configure_async(board, **settings)
        self._wait(future, timeout, "configure")

    def write_configuration(self, record, board="all"):
        """Sends a whole configuration record as it is (no check of its own:
        the library refuses what it cannot write). Returns the Future of the
        WRITE answer; the record becomes the base of later ``configure``
        calls once it is written."""
        board = _board_number(board)
        future = self._send(_ext.configure, "configure of board %s" % board, board, record)
        copy = _ext.copy_configuration(record)

        def written(done):
            if done.exception() is None:
                if board == _ext.ALL_BOARDS:
                    self._written.clear()
                self._written[board] = copy

        future.add_done_callback(written)
        return future

    def configure_gating_async(self, mode, board="all"):
        """Future of the WRITE answer to :meth:`configure_gating`."""
        mode = errors.GatingMode[mode] if isinstance(mode, str) else errors.GatingMode(mode)
        board = _board_number(board)
        return self._send(_ext.configure_gating, "gating %s" % mode.name, board, mode.name)

    def configure_gating(self, mode, board="all", timeout=COMMAND_TIMEOUT):
        """Sets how the auxiliary input gates map acquisitions (:class:`GatingMode` or its name)."""
        self._wait(self.configure_gating_async(mode, board), timeout, "gating")

    def configure_input_async(self, mode, board="all"):
        """Future of the WRITE answer to :meth:`configure_input`."""
        mode = errors.InputMode[mode] if isinstance(mode, str) else errors.InputMode(mode)
        board = _board_number(board)
        return self._send(_ext.configure_input, "input mode %s" % mode.name, board, mode)

    def configure_input(self, mode, board="all", timeout=COMMAND_TIMEOUT):
        """Sets the input coupling (:class:`InputMode` or its name)."""
        self._wait(self.configure_input_async(mode, board), timeout, "input mode")

    def configure_emulator_async(self, on, board="all"):
        """Future of the WRITE answer that switches the waveform emulator on or off."""
        board = _board_number(board)
        return self._send(_ext.configure_emulator, "emulator", board, on)

    def configure_offset_async(self, board, first, second):
        """Future of the WRITE answer that sets the two 8-bit input offsets of one board."""
        board = _board_number(board, allow_all=False)
        return self._send(_ext.configure_offset, "input offsets", board, first, second)

    def configure_timestamp_delay_async(self, board, delay, second=0):
        """Future of the WRITE answer that sets a board's time-stamp delay (0 to 255)."""
        board = _board_number(board, allow_all=False)
        return self._send(_ext.configure_timestamp_delay, "time-stamp delay", board, delay, second)

    def disable_board_async(self, board, disable=True):
        """Future of the WRITE answer that leaves a board out of acquisitions (or takes it back)."""
        board = _board_number(board, allow_all=False)
        return self._send(_ext.disable_board, "disabling a board", board, disable)

    def write_register_async(self, board, address, value):
        """Future of the WRITE answer of :meth:`write_register`."""
        board = _board_number(board)
        return self._send(
            _ext.write_register, "parameter %s" % (address,), board, address, value
        )

    def write_register(self, board, address, value, timeout=COMMAND_TIMEOUT):
        """Writes the raw DPP parameter `address` (0 to 65535) of a board, or of
        all, through the board's parameter window (for support)."""
        self._wait(self.write_register_async(board, address, value), timeout, "write_register")

    def read_register(self, board, address):
        """The value of register `address` of a board (waits at most 5 s)."""
        return _ext.read_register(self.address, _board_number(board, allow_all=False), address)

    def global_reset_async(self):
        """Future of the WRITE answer that resets every board of the chain."""
        return self._send(_ext.global_reset, "reset")

    def write_ip_configuration_async(self, ip, mask, gateway):
        """Future of the WRITE answer that sets the master's network settings
        (used after the boards are restarted)."""
        return self._send(_ext.write_ip_configuration, "network settings", ip, mask, gateway)

    def stop_async(self):
        """Future of the WRITE answer of the stop of the acquisition."""
        return self._send(_ext.stop, "stop")

    def stop(self, timeout=COMMAND_TIMEOUT):
        """Stops the acquisition (also one that ended by itself) and waits for it."""
        self._wait(self.stop_async(), timeout, "stop")

    def clear(self):
        """Empties the data stores of every board."""
        _ext.clear_chain(self.address)

    # --- firmware ------------------------------------------------------------

    def flash_async(self, path, board="all"):
        """Future of the WRITE answer of programming the firmware file `path`
        into the flash of a board or of all (at least 15 s); its failure is a
        :class:`FirmwareError` with the library's code."""
        board = _board_number(board)
        return self._send(
            _ext.load_new_firmware,
            "programming %s" % (path,),
            os.fspath(path),
            board,
            family=errors.FirmwareError,
        )

    def flash(self, path, board="all", progress=None, timeout=600.0):
        """Programs the firmware file `path` into the flash of a board or of
        all, calling ``progress(fraction)`` with each new fraction done (0 to
        1). The new firmware runs once the boards are restarted."""
        for fraction in self.flash_progress(path, board, timeout):
            if progress is not None:
                progress(fraction)

    def flash_progress(self, path, board="all", timeout=600.0, interval=0.05):
        """Programs like :meth:`flash`, as an iterable of the fractions done::

            for fraction in chain.flash_progress("dpp.fw"):
                print("%3.0f %%" % (100 * fraction))

        Each new fraction is yielded (looked at every `interval` seconds); the
        last one is 1.0 once the flash is written. Raises FirmwareError when
        the programming fails, ChainTimeout past `timeout` seconds.
        """
        future = self.flash_async(path, board)
        deadline = time.monotonic() + timeout
        shown = None
        while True:
            _answers.wait_done(future, interval)
            if future.done():
                future.result()  # raises the failure
                yield 1.0
                return
            fraction = _ext.firmware_progress()
            if fraction != shown:
                shown = fraction
                yield fraction
            if time.monotonic() > deadline:
                raise errors.ChainTimeout(
                    ErrorCode.EC_COMMUNICATION,
                    "programming %s" % (path,),
                    "not done within %g s" % timeout,
                )

    # --- acquisitions ----------------------------------------------------------

    def _start(self, command, what, *args):
        self._wait(self._send(command, what, *args), COMMAND_TIMEOUT, what)

    def _stop_after(self, failing):
        # The boards are stopped whatever ended the acquisition; a failure of
        # the stop itself does not hide the one that ended it.
        try:
            self.stop()
        except errors.Error:
            if not failing:
                raise

    def _wait_for(self, predicate, deadline, what):
        while not predicate():
            if time.monotonic() > deadline:
                raise errors.ChainTimeout(
                    ErrorCode.EC_COMMUNICATION, what, "the acquisition did not end in time"
                )
            time.sleep(POLL_SECONDS * 5)

    def spectrum(self, seconds=2.0, bins=4096, timeout=None):
        """Acquires one spectrum per board for `seconds`.

        Waits for every board's last data (at most `timeout` seconds past
        `seconds`, 10 by default), stops the chain and returns a list with a
        :class:`Spectrum` per board: ``counts`` (numpy uint64, `bins`
        entries: 1024, 2048 or 4096), real and live time, rates, dead time.
        """
        np = numpy("Chain.spectrum")
        seconds = _seconds(seconds, "spectrum")
        timeout = END_TIMEOUT if timeout is None else _seconds(timeout, "spectrum", True)
        self._start(_ext.start, "spectrum start", seconds, bins)
        failing = True
        try:
            deadline = time.monotonic() + seconds + timeout
            boards = range(self.boards)
            self._wait_for(
                lambda: all(_ext.last_data_received(self.address, b) for b in boards),
                deadline,
                "spectrum of %s" % self.address,
            )
            spectra = []
            for b in boards:
                data, spectrum_id, raw, _ = _ext.get_data(self.address, b, bins)
                counts = np.frombuffer(data, np.uint64, bins)
                spectra.append(Spectrum(b, counts, spectrum_id, raw))
            failing = False
            return spectra
        finally:
            self._stop_after(failing)

    def map(self, seconds_per_point, points, bins=1024, timeout=None):
        """Acquires a map: `points` spectra per board, each `seconds_per_point`
        long (whole milliseconds; 0: the auxiliary input advances the points,
        as :meth:`configure_gating` set it).

        Reads the points while the map runs, stops the chain and returns a
        :class:`MapData` per board. Waits at most `timeout` seconds (10 by
        default) past the map's time.
        """
        np = numpy("Chain.map")
        seconds_per_point = _seconds(seconds_per_point, "map", allow_zero=True)
        milliseconds = int(round(seconds_per_point * 1000))
        if seconds_per_point and not milliseconds:
            raise _out_of_range("map", "a point lasts at least 1 ms")
        points = int(points)
        timeout = END_TIMEOUT if timeout is None else _seconds(timeout, "map", True)
        self._start(_ext.start_map, "map start", milliseconds, points, bins)
        failing = True
        try:
            counts = [np.zeros((points, bins), np.uint16) for _ in range(self.boards)]
            stats = [np.zeros(points, _data.map_statistics_dtype()) for _ in range(self.boards)]
            got = [0] * self.boards
            ended = [False] * self.boards
            last = time.monotonic()
            total = milliseconds * points / 1000.0
            deadline = last + total + timeout
            while not all(ended):
                progress = False
                for b in range(self.boards):
                    if ended[b]:
                        continue
                    received = _ext.last_data_received(self.address, b)
                    waiting = min(_ext.available(self.address, b)[0], points - got[b])
                    if waiting:
                        data, ids, rates, counters = _ext.get_all_data(
                            self.address, b, bins, waiting
                        )
                        rows = slice(got[b], got[b] + waiting)
                        counts[b][rows] = np.frombuffer(data, np.uint16, waiting * bins).reshape(
                            waiting, bins
                        )
                        _data.fill_map_points(stats[b][rows], ids, rates, counters, waiting)
                        got[b] += waiting
                        progress = True
                    elif received or got[b] == points:
                        ended[b] = True
                if progress:
                    last = time.monotonic()
                    deadline = max(deadline, last + timeout)
                elif time.monotonic() > deadline:
                    raise errors.ChainTimeout(
                        ErrorCode.EC_COMMUNICATION,
                        "map of %s" % self.address,
                        "the map did not end in time (%s of %d points)" % (got, points),
                    )
                else:
                    time.sleep(POLL_SECONDS * 5)
            failing = False
            return [
                MapData(b, counts[b][: got[b]], stats[b][: got[b]]) for b in range(self.boards)
            ]
        finally:
            self._stop_after(failing)

    def waveform(
        self,
        length=1,
        dec_ratio=1,
        trigger_mask=0,
        trigger_level=0,
        seconds=1.0,
        timeout=None,
        mode=0,
    ):
        """Records a waveform per board: ``length`` x 16384 slots (length 1 to
        2048), one sample every `dec_ratio` samples, triggered by the sources
        of `trigger_mask` at `trigger_level`. Returns a list with one numpy
        uint16 array per board of length x 16384 - 1 samples (ADC units; the
        board never fills the last slot). Waits at most `timeout` seconds (10
        by default) past `seconds`, then stops the chain."""
        numpy("Chain.waveform")  # before the boards are touched
        seconds = _seconds(seconds, "waveform", allow_zero=True)
        timeout = END_TIMEOUT if timeout is None else _seconds(timeout, "waveform", True)
        size = int(length) * 16384
        self._start(
            _ext.start_waveform,
            "waveform start",
            mode,
            dec_ratio,
            trigger_mask,
            trigger_level,
            seconds,
            length,
        )
        failing = True
        try:
            self._wait_for(
                lambda: all(_ext.available(self.address, b)[0] >= size for b in range(self.boards)),
                time.monotonic() + seconds + timeout,
                "waveform of %s" % self.address,
            )
            waves = [self.read_waveform(b, length) for b in range(self.boards)]
            failing = False
            return waves
        finally:
            self._stop_after(failing)

    def read_waveform(self, board, length=1):
        """The waveform buffer of a board as the running or the last waveform
        acquisition of `length` left it: a numpy uint16 array of length x
        16384 - 1 samples. Raises WrongMode after an acquisition of another
        mode."""
        np = numpy("Chain.read_waveform")
        size = int(length) * 16384
        board = _board_number(board, allow_all=False)
        return np.frombuffer(_ext.get_wave_data(self.address, board, size), np.uint16, size - 1)

    def list(self, seconds, timeout=None, block=LIST_BLOCK):
        """Acquires list data for `seconds` and returns a :class:`ListRun`, an
        iterator of numpy structured arrays of events (fields ``board`` u2,
        ``energy`` u2, ``timestamp`` u8 in 10 ns ticks, ``flags`` u1), read in
        blocks of at most `block` events while the acquisition runs, until
        every board has sent its last event and all are read::

            for events in chain.list(5):
                histogram += numpy.bincount(events["energy"], minlength=65536)

        The chain is stopped at the end, or when the run is closed early.
        Raises ChainTimeout when no data comes for `timeout` seconds (10 by
        default) after the acquisition's time.
        """
        numpy("Chain.list")
        return ListRun(self, seconds, timeout, block, wave=None)

    def list_wave(
        self, seconds, length, dec_ratio=1, wave_extra=0, timeout=None, block=LIST_BLOCK
    ):
        """Acquires list data with a waveform of `length` samples (8 to 1256,
        a multiple of 4, one every `dec_ratio` samples) after each event.

        Returns a :class:`ListRun` whose arrays have, besides the fields of
        :meth:`list`, ``waveform`` (u2, `length` per event: a 2-D array of
        the block). The data carry no end mark: the run ends once the master
        no longer acquires and the stores stay empty.
        """
        numpy("Chain.list_wave")
        return ListRun(self, seconds, timeout, block, wave=(length, dec_ratio, wave_extra))


class ListRun:
    """The blocks of a list acquisition, as an iterator of numpy arrays.

    Attributes:
        events: events delivered so far, per board (a list);
        statistics: per board, the :class:`Statistics` of the last statistics
            packet read (``statistics[b].measured`` counts the events the board
            measured, so that ``events[b] == statistics[b].measured`` at the
            end of a list run means nothing was lost);
        orphan_samples: list-wave only, per board, waveform samples that came
            without their event;
        board_losses: per board, the error a board told of data it lost on
            its side (its memory went full: ``EC_HW_MEMORY_FULL``), else None.

    When the chain's connection is lost, the blocks that arrived before are
    delivered, then the iteration raises the library's Communication error.
    When a board loses data on its side, it goes on sending and so does the
    run: the loss is kept in ``board_losses`` and given as a RuntimeWarning.

    Closing the run (``close()``, the end of a ``with`` block, or its end)
    stops the chain.
    """

    # How long the stores must stay empty after a list-wave acquisition before
    # the run counts as ended (its data have no end mark), and how often the
    # master is asked whether it still acquires.
    quiet_seconds = 0.3
    look_seconds = 0.1

    def __init__(self, chain, seconds, timeout, block, wave):
        self._chain = chain
        self._address = chain.address
        self._boards = chain.boards
        self._seconds = _seconds(seconds, "list")
        self._timeout = END_TIMEOUT if timeout is None else _seconds(timeout, "list", True)
        self._block = int(block)
        if self._block < 1:
            raise _out_of_range("list", "the block must hold at least one event")
        self._pending = []
        self._lost = None  # the error that told of a lost connection
        self.board_losses = [None] * self._boards
        self._open = True
        self._done = [False] * self._boards
        self.events = [0] * self._boards
        self._raw_statistics = [None] * self._boards
        if wave is None:
            self._decoders = None
            self._chain._start(_ext.start_list, "list start", self._seconds)
        else:
            length, dec_ratio, wave_extra = wave
            self._decoders = [_data.ListWaveDecoder(b, length) for b in range(self._boards)]
            # Every chain is started by the call itself; no answer comes.
            _ext.start_listwave(self._address, self._seconds, dec_ratio, length, wave_extra)
            self._running = None  # Future of the master's running state
            self._seen_running = False
            self._idle_since = None
            self._next_look = 0.0
        self._began = time.monotonic()
        self._last_data = self._began

    @property
    def statistics(self):
        """Per board, the :class:`Statistics` of the last statistics packet
        read (None for a board nothing was read from yet)."""
        return [None if raw is None else Statistics(raw) for raw in self._raw_statistics]

    @property
    def orphan_samples(self):
        return [d.orphan_samples for d in self._decoders] if self._decoders else None

    def __iter__(self):
        return self

    def __next__(self):
        try:
            while not self._pending:
                if self._lost is not None:
                    raise self._lost
                if not self._open:
                    raise StopIteration
                if not self._read():
                    self._wait()
            return self._pending.pop(0)
        except BaseException as error:
            if not isinstance(error, StopIteration):
                self._close(failing=True)
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self._close(failing=kind is not None)
        return False

    def __del__(self):
        if getattr(self, "_open", False):
            try:
                self._close(failing=True)
            except Exception:
                pass

    def close(self):
        """Stops the chain; the blocks not yet read are dropped."""
        self._close(failing=False)

    def _close(self, failing):
        if self._open:
            self._open = False
            self._pending = []
            self._chain._stop_after(failing)

    def _read(self):
        """Takes a block from every board that has one; True if any had."""
        any_data = False
        for b in range(self._boards):
            if self._done[b]:
                continue
            try:
                any_data = self._read_board(b) or any_data
            except errors.DataError as error:
                # The store stayed busy (the library held it for 2 s while
                # it grew a large backlog): nothing is lost, the next pass
                # asks again; the run's time limit still holds.
                if error.code != ErrorCode.EC_DATA_LOCK:
                    raise
        now = time.monotonic()
        if any_data:
            self._last_data = now
        if self._decoders is not None:
            self._check_list_wave_end(now, any_data)
        if all(self._done):
            self._close(failing=False)
        return any_data

    def _read_board(self, b):
        """Takes a block from board `b`; True if it had one."""
        np = numpy("Chain.list")
        address = self._address
        waiting = self._available(b)
        if not waiting:
            # The end mark is read before the store is looked at again: once
            # it is set, a store found empty stays empty.
            if self._decoders is None and _ext.last_data_received(address, b):
                waiting = self._available(b)
                if not waiting:
                    self._done[b] = True
            if not waiting:
                return False
        take = min(waiting, self._block)
        if self._decoders is None:
            data, _, raw, lost = _ext.get_data(address, b, take)
            events = _data.decode_events(np.frombuffer(data, np.uint64, take), b)
        else:
            data, raw, lost = _ext.get_list_wave_data(address, b, take)
            events = self._decoders[b].add(np.frombuffer(data, np.uint64, take))
        self._note_loss(lost, b)
        self._raw_statistics[b] = raw
        if events.shape[0]:
            self.events[b] += events.shape[0]
            self._pending.append(events)
        return True

    def _available(self, b):
        waiting, lost = _ext.available(self._address, b)
        self._note_loss(lost, b)
        return waiting

    def _note_loss(self, lost, board):
        # The library tells of a lost connection once, with data that arrived
        # before it: those are delivered first, then the run ends with it. A
        # board that lost data on its side is told once as well, but it goes
        # on sending: the run goes on.
        if lost is None:
            return
        if lost.code in _BOARD_LOSSES:
            if self.board_losses[board] is None:
                warnings.warn(str(lost), RuntimeWarning, stacklevel=4)
            self.board_losses[board] = lost
        elif self._lost is None:
            self._lost = lost

    def _check_list_wave_end(self, now, any_data):
        # The master is asked whether it acquires every `look_seconds`, from
        # the start: a run counts as ended once the master was seen
        # acquiring (or data came), its time is over, it no longer acquires,
        # and the stores have stayed empty for `quiet_seconds`.
        if any_data:
            self._seen_running = True
            self._idle_since = None
        if self._running is not None and self._running.done():
            running, self._running = self._running.result().words[0], None
            if running:
                self._seen_running = True
                self._idle_since = None
            elif self._seen_running and now - self._began >= self._seconds:
                if self._idle_since is None:
                    self._idle_since = now
        if self._running is None and self._idle_since is None and now >= self._next_look:
            self._running = self._chain.is_running_async(0)
            self._next_look = now + self.look_seconds
        if self._idle_since is not None and now - self._idle_since >= self.quiet_seconds:
            for b, decoder in enumerate(self._decoders):
                events = decoder.add(numpy("Chain.list_wave").empty(0, "<u8"), final=True)
                if events.shape[0]:
                    self.events[b] += events.shape[0]
                    self._pending.append(events)
                self._done[b] = True

    def _wait(self):
        if not self._open:
            return
        now = time.monotonic()
        if now - self._began > self._seconds and now - self._last_data > self._timeout:
            raise errors.ChainTimeout(
                ErrorCode.EC_COMMUNICATION,
                "list data of %s" % self._address,
                "no data and no end for %g s after the acquisition's time" % self._timeout,
            )
        time.sleep(POLL_SECONDS)
