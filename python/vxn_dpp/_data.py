"""Acquired data as numpy arrays.

The extension hands data out in vectors that export their memory (the buffer
protocol); the arrays here are views of those vectors or are filled from them
by whole-array operations, so that the work per event is numpy's, never a
Python loop's.
"""

import sys

from ._numpy import numpy

# Event layout of list data (one 64-bit unit per event): energy in bits 0-15,
# the time stamp in 10 ns ticks in bits 16-61, bits 62-63 the flags. In
# list-wave data bit 62 marks a waveform sample: value in bits 0-15, its
# index within the event in bits 16-26.
STAMP_BITS = 46
SAMPLE_MARK = 1 << 62
SAMPLE_INDEX_MASK = 0x7FF

# Counters of a map spectrum after its time: the ten statistics counters.
COUNTERS = (
    "detected",
    "measured",
    "edge_dt",
    "filt1_dt",
    "zerocounts",
    "baselines_value",
    "pup_value",
    "pup_f1_value",
    "pup_notf1_value",
    "reset_counter_value",
)
# What the library writes per map spectrum: the time, the ten counters, then
# eleven words of the spectrum's header.
MAP_COUNTERS_PER_SPECTRUM = 22
MAP_HEADER_WORDS = 11

_list_dtype = None


def list_dtype():
    """The record of one list event: board, energy, flags, timestamp (10 ns ticks).

    An aligned record of two 64-bit words (board, energy and flags, then the
    time stamp): a block of events is written as two columns of words, and
    numpy keeps the layout when blocks are joined (np.concatenate).
    """
    global _list_dtype
    if _list_dtype is None:
        np = numpy("list data")
        _list_dtype = np.dtype(
            [("board", "<u2"), ("energy", "<u2"), ("flags", "u1"), ("timestamp", "<u8")],
            align=True,
        )
    return _list_dtype


def list_wave_dtype(length):
    """The list event record with its `length` waveform samples (field ``waveform``)."""
    np = numpy("list-wave data")
    return np.dtype(
        [
            ("board", "<u2"),
            ("energy", "<u2"),
            ("flags", "u1"),
            ("timestamp", "<u8"),
            ("waveform", "<u2", (length,)),
        ],
        align=True,
    )


# Events decoded at a time: a slice of the block whose units and records stay
# in the processor's cache while each of its few operations passes over it.
DECODE_CHUNK = 1 << 16


def decode_events(units, board):
    """The list events of the 64-bit `units` of one board as a structured array."""
    np = numpy("list data")
    n = units.shape[0]
    out = np.empty(n, list_dtype())
    if n == 0:
        return out
    if sys.byteorder != "little":
        out["timestamp"] = (units >> np.uint64(16)) & np.uint64((1 << STAMP_BITS) - 1)
        out["board"] = board
        out["energy"] = units & np.uint64(0xFFFF)
        out["flags"] = units >> np.uint64(62)
        return out
    # The record as two words: board (bits 0-15), energy (16-31) and flags
    # (32-39), the energy shifted into place by moving it to the top of the
    # word and back down; then the time stamp.
    words = out.view(np.uint64).reshape(n, 2)
    rest, stamps = words[:, 0], words[:, 1]
    sixteen, thirty_two, forty_eight = np.uint64(16), np.uint64(32), np.uint64(48)
    for first in range(0, n, DECODE_CHUNK):
        part = slice(first, first + DECODE_CHUNK)
        chunk, tail = units[part], rest[part]
        np.right_shift(chunk, sixteen, out=stamps[part])
        np.left_shift(chunk, forty_eight, out=tail)
        np.right_shift(tail, thirty_two, out=tail)
        if board:
            np.bitwise_or(tail, np.uint64(board), out=tail)
    if int(units.max()) >> 62:  # flags are rare: one look for all
        np.bitwise_and(stamps, np.uint64((1 << STAMP_BITS) - 1), out=stamps)
        np.bitwise_or(rest, (units >> np.uint64(62)) << thirty_two, out=rest)
    return out


class ListWaveDecoder:
    """Joins list-wave units of one board into events with their waveforms.

    An event unit is followed by its samples; a block read may end inside an
    event, whose units are then kept for the next block.
    """

    def __init__(self, board, length):
        self.board = board
        self.length = length
        self.dtype = list_wave_dtype(length)
        self.orphan_samples = 0  # samples with no event before them
        self._carry = None

    def add(self, units, final=False):
        """The complete events of `units` (and of what was kept); with `final`
        also the last event, however many of its samples arrived."""
        np = numpy("list-wave data")
        if self._carry is not None:
            units = np.concatenate((self._carry, units))
            self._carry = None
        starts = np.flatnonzero((units & np.uint64(SAMPLE_MARK)) == 0)
        if starts.shape[0] == 0:
            self.orphan_samples += units.shape[0]
            return np.empty(0, self.dtype)
        self.orphan_samples += int(starts[0])
        stride = self.length + 1
        stop = units.shape[0]
        # The last event is complete once `length` samples follow it; before
        # that its units wait for the next block.
        if not final and stop - starts[-1] < stride:
            stop = int(starts[-1])
            self._carry = units[stop:].copy()
            starts = starts[:-1]
        count = starts.shape[0]
        out = np.zeros(count, self.dtype)
        if count == 0:
            return out
        first = int(starts[0])
        if stop - first == count * stride and bool(np.all(np.diff(starts) == stride)):
            # Every event with exactly its samples: one row each.
            rows = units[first:stop].reshape(count, stride)
            heads = rows[:, 0]
            out["waveform"] = rows[:, 1:] & np.uint64(0xFFFF)
        else:
            # Samples missing or extra: each goes where its own index says.
            heads = units[starts]
            samples = first + np.flatnonzero(units[first:stop] & np.uint64(SAMPLE_MARK))
            owner = np.searchsorted(starts, samples, side="right") - 1
            values = units[samples]
            index = ((values >> np.uint64(16)) & np.uint64(SAMPLE_INDEX_MASK)).astype(np.intp)
            keep = index < self.length
            out["waveform"][owner[keep], index[keep]] = values[keep] & np.uint64(0xFFFF)
        out["timestamp"] = (heads >> np.uint64(16)) & np.uint64((1 << STAMP_BITS) - 1)
        out["board"] = self.board
        out["energy"] = heads & np.uint64(0xFFFF)
        out["flags"] = heads >> np.uint64(62)
        return out


def map_statistics_dtype():
    """Per map point: its id, times and rates, time counter, counters and header words."""
    np = numpy("map data")
    fields = [
        ("spectrum_id", "<u4"),
        ("real_time", "<f8"),
        ("live_time", "<f8"),
        ("icr", "<f8"),
        ("ocr", "<f8"),
        ("dead_time", "<f8"),
        ("time", "<u8"),
    ]
    fields += [(name, "<u4") for name in COUNTERS]
    fields.append(("header_words", "<u8", (MAP_HEADER_WORDS,)))
    return np.dtype(fields)


def fill_map_points(points, ids, rates, counters, count):
    """Writes `count` map points from the extension's vectors into `points`."""
    np = numpy("map data")
    rates = np.frombuffer(rates, np.float64, 4 * count).reshape(count, 4)
    counters = np.frombuffer(counters, np.uint64, MAP_COUNTERS_PER_SPECTRUM * count).reshape(
        count, MAP_COUNTERS_PER_SPECTRUM
    )
    points["spectrum_id"] = np.frombuffer(ids, np.uint32, count)
    period, live = rates[:, 0], rates[:, 1]
    points["real_time"] = period / 1e6
    points["live_time"] = live / 1e6
    points["icr"] = rates[:, 2] * 1000.0
    points["ocr"] = rates[:, 3] * 1000.0
    with np.errstate(divide="ignore", invalid="ignore"):
        points["dead_time"] = np.where(period > 0, 100.0 * (1.0 - live / period), 0.0)
    points["time"] = counters[:, 0]
    for k, name in enumerate(COUNTERS, 1):
        points[name] = counters[:, k]
    points["header_words"] = counters[:, 1 + len(COUNTERS) :]
