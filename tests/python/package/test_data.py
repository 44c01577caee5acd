# Acquired data through vxn_dpp against what the extension itself hands out:
# the same spectrum read both ways, list events against a raw reader of a
# twin chain (the same simulated data), a full-rate list run without a lost
# event, maps, waveforms and list-wave events. Addresses 127.0.53.x.
import time

import numpy as np
import pytest
from conftest import WAIT_SECONDS, address, wait_until

import VXN_DPP
import vxn_dpp

IP = address(2)
# Two chains of the same boards and seed that acquire nothing else: each
# acquisition of one has the same events as the same acquisition of the other.
LISTED, TWIN = address(3), address(4)
FULL_RATE = address(5)
# Its board reports its memory full in every packet.
LOSING = address(6)
BOARDS = 2
SIMULATOR = [
    "--boards", BOARDS, "--seed", 11, "--rate", 200000, "--ip", IP, "--ip", LISTED, "--ip", TWIN,
    "--ip", FULL_RATE, "--rate", "max", "--boards", 1, "--seed", 7,
    "--ip", LOSING, "--boards", 1, "--memory-full",
]
# The simulator draws list energies from a ring of this many values.
ENERGY_RING = 16384


@pytest.fixture(scope="module")
def chains(lib):
    return {
        ip: lib.chain(ip, timeout=WAIT_SECONDS) for ip in (IP, LISTED, TWIN, FULL_RATE, LOSING)
    }


def raw_list(ip, boards, seconds):
    """The events of a list run read with the extension alone, per board."""
    call_id = VXN_DPP.pystart_list(ip, seconds)
    assert call_id != 0
    events = [[] for _ in range(boards)]
    ended = [False] * boards
    deadline = time.monotonic() + seconds + WAIT_SECONDS
    while not all(ended):
        assert time.monotonic() < deadline, "the raw list run did not end"
        for b in range(boards):
            received = VXN_DPP.pyisLastDataReceived(ip, b)[1]
            ok, count = VXN_DPP.pygetAvailableData(ip, b)
            assert ok
            if count:
                ok, units, _, _ = VXN_DPP.pygetData(ip, b, count)
                assert ok
                events[b].append(np.array(units, dtype=np.uint64)[:count])
            elif received:
                ended[b] = True
        time.sleep(0.005)
    assert VXN_DPP.pystop(ip) != 0
    return [np.concatenate(e) if e else np.empty(0, np.uint64) for e in events]


def test_spectra_are_those_the_extension_reads(chains):
    chain = chains[IP]
    for bins in (1024, 4096):
        spectra = chain.spectrum(seconds=0.5, bins=bins)
        assert [s.board for s in spectra] == list(range(BOARDS))
        for s in spectra:
            ok, raw, spectrum_id, stats = VXN_DPP.pygetData(IP, s.board, bins)
            assert ok
            assert s.counts.dtype == np.uint64 and s.counts.shape == (bins,)
            assert np.array_equal(s.counts, np.asarray(raw)[:bins])
            assert s.spectrum_id == spectrum_id
            assert int(s.counts.sum()) == stats.measured > 0
            assert s.real_time == stats.real_time / 1e6 == pytest.approx(0.5, abs=0.05)
            assert 0 < s.live_time <= s.real_time
            assert s.icr == pytest.approx(stats.ICR * 1000)
            assert s.ocr == pytest.approx(stats.measured / s.real_time)
            assert s.dead_time == pytest.approx(100 * (1 - s.live_time / s.real_time))
            assert s.statistics.measured == stats.measured


def test_list_events_are_those_the_extension_delivers(chains):
    run = chains[LISTED].list(0.5)
    blocks = list(run)
    twin = raw_list(TWIN, BOARDS, 0.5)
    events = np.concatenate(blocks)
    assert events.dtype.names == ("board", "energy", "flags", "timestamp")
    for b in range(BOARDS):
        mine = events[events["board"] == b]
        raw = twin[b]
        assert mine.shape[0] == raw.shape[0] == run.events[b] == run.statistics[b].measured > 0
        assert np.array_equal(mine["energy"], raw & np.uint64(0xFFFF))
        assert np.array_equal(mine["timestamp"], (raw >> np.uint64(16)) & np.uint64(2**46 - 1))
        assert np.array_equal(mine["flags"], raw >> np.uint64(62))
    wait_until(lambda: not chains[LISTED].is_running(0), "the boards to stop")


def test_a_full_rate_run_loses_nothing(chains):
    seconds = 5.0
    began = time.monotonic()
    run = chains[FULL_RATE].list(seconds)
    first_block_at = None
    count = 0
    tail = np.empty(0, np.uint16)  # the last ring of energies, across blocks
    last_stamp = 0
    for block in run:
        if first_block_at is None:
            first_block_at = time.monotonic() - began
        energies = np.concatenate((tail, block["energy"]))
        # Event k repeats event k - 16384: a lost or repeated event breaks it.
        assert np.array_equal(energies[ENERGY_RING:], energies[:-ENERGY_RING])
        tail = energies[-ENERGY_RING:]
        stamps = block["timestamp"]
        assert stamps[0] >= last_stamp and bool(np.all(np.diff(stamps.astype(np.int64)) >= 0))
        last_stamp = stamps[-1]
        assert not block["flags"].any() and not block["board"].any()
        count += block.shape[0]
    assert count > 1e6, (count, run.statistics)
    assert count == run.events[0] == run.statistics[0].measured
    assert first_block_at < seconds  # read while the acquisition ran


def test_a_board_that_loses_data_is_told_and_the_run_goes_on(chains):
    # The board sends every packet all the same: every event arrives, and the
    # loss is kept for the board and warned of once.
    with pytest.warns(RuntimeWarning, match="EC_HW_MEMORY_FULL") as warned:
        run = chains[LOSING].list(0.5)
        count = sum(block.shape[0] for block in run)
    assert len(warned) == 1
    assert count == run.events[0] == run.statistics[0].measured > 0
    assert run.board_losses[0].code == vxn_dpp.ErrorCode.EC_HW_MEMORY_FULL


def test_map_points(chains):
    points, bins = 8, 1024
    maps = chains[IP].map(0.05, points, bins)
    assert [m.board for m in maps] == list(range(BOARDS))
    for m in maps:
        assert m.counts.shape == (points, bins) and m.counts.dtype == np.uint16
        p = m.points
        assert list(p["spectrum_id"]) == list(range(p["spectrum_id"][0], p["spectrum_id"][0] + points))
        assert np.all(p["real_time"] == 0.05)
        assert np.all((p["live_time"] > 0) & (p["live_time"] <= p["real_time"]))
        assert np.array_equal(m.counts.sum(axis=1, dtype=np.uint64), p["measured"])
        assert np.all(p["measured"] > 0)
        assert np.allclose(p["ocr"], p["measured"] / 0.05)
        assert np.all(np.diff(p["time"].astype(np.int64)) > 0)


def test_waveforms(chains):
    waves = chains[IP].waveform(length=1, seconds=0.2)
    assert len(waves) == BOARDS
    for w in waves:
        assert w.dtype == np.uint16 and w.shape == (16383,)
        assert w.max() > w.min()
    assert np.array_equal(chains[IP].read_waveform(1), waves[1])


def test_list_wave_events_with_their_samples(chains):
    length = 64
    run = chains[IP].list_wave(0.5, length)
    blocks = list(run)
    events = np.concatenate(blocks)
    assert events["waveform"].shape == (events.shape[0], length)
    assert events["waveform"].dtype == np.uint16
    assert run.orphan_samples == [0] * BOARDS
    for b in range(BOARDS):
        mine = events[events["board"] == b]
        assert mine.shape[0] == run.events[b] == run.statistics[b].measured > 0
        assert bool(np.all(np.diff(mine["timestamp"].astype(np.int64)) >= 0))
        assert np.all(mine["waveform"].max(axis=1) > 0)
    wait_until(lambda: not chains[IP].is_running(0), "the boards to stop")


def test_list_wave_blocks_that_split_an_event():
    # The decoder alone, fed a stream cut at every place: each cut gives the
    # same events as the whole; samples that come without their event are
    # counted, one missing sample leaves its slot 0.
    length = 4

    def event(energy, stamp):
        return (stamp << 16) | energy

    def sample(index, value):
        return (1 << 62) | (index << 16) | value

    units = [sample(3, 9)]  # an orphan
    for k in range(5):
        units.append(event(100 + k, 10 * k))
        units += [sample(i, 1000 * k + i) for i in range(length) if (k, i) != (2, 1)]
    units = np.array(units, dtype=np.uint64)
    whole = vxn_dpp._data.ListWaveDecoder(1, length).add(units, final=True)
    assert list(whole["energy"]) == [100, 101, 102, 103, 104]
    assert list(whole["timestamp"]) == [0, 10, 20, 30, 40]
    assert list(whole["waveform"][2]) == [2000, 0, 2002, 2003]
    assert list(whole["waveform"][4]) == [4000, 4001, 4002, 4003]
    for cut in range(units.shape[0] + 1):
        decoder = vxn_dpp._data.ListWaveDecoder(1, length)
        parts = [decoder.add(units[:cut]), decoder.add(units[cut:]), decoder.add(units[:0], True)]
        joined = np.concatenate(parts)
        for field in whole.dtype.names:
            assert np.array_equal(joined[field], whole[field]), (cut, field)
        assert decoder.orphan_samples == 1
