"""Holds a NeXus file of `vxn-dpp acquire` to the CSV written in the same run
(what the library delivered) and to what the field's readers need: h5py reads
every value back and silx finds the default plot.

    check_acquire_file.py FILE.h5 FILE.csv MODE CHAIN[|CHAIN...]

FILE.csv may be "-" when the run wrote no CSV: only the file is checked then.
Exit status 0 when everything holds; the first difference otherwise.
"""
import csv
import sys

import h5py
import numpy as np
import silx.io.nxdata


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def read_csv(path):
    comments, rows = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("# "):
                comments.append(line[2:].rstrip("\n"))
            else:
                rows.append(line.rstrip("\n"))
    table = list(csv.reader(rows))
    return comments, table[0], table[1:]


def fail(why):
    print("check_acquire_file: " + why)
    sys.exit(1)


def expect_equal(what, got, want):
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape or not np.array_equal(got, want):
        fail("%s: file %s %s, CSV %s %s" % (what, got.shape, got[:8], want.shape, want[:8]))


def board_groups(entry, chains):
    groups = {}
    for chain in chains:
        for name in entry:
            prefix = "chain_%s_board_" % chain
            if name.startswith(prefix) and name[len(prefix):].isdigit():
                groups[(chain, int(name[len(prefix):]))] = entry[name]
    return groups


def main():
    path, csv_path, mode, chains = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split("|")
    f = h5py.File(path, "r")
    if text(f.attrs["default"]) != "entry":
        fail("the file's default is not entry")
    entry = f["entry"]
    if text(entry.attrs["NX_class"]) != "NXentry":
        fail("entry is no NXentry")
    for name in ("start_time", "end_time", "program_name", "title", "mode", "interrupted"):
        if name not in entry:
            fail("entry has no " + name)
    if text(entry["mode"][()]) != mode:
        fail("mode %s, not %s" % (entry["mode"][()], mode))
    start, end = text(entry["start_time"][()]), text(entry["end_time"][()])
    if len(start) != 20 or not start.endswith("Z") or not (start <= end):
        fail("start_time %r, end_time %r" % (start, end))
    if not text(entry["program_name"][()]).startswith("vxn-dpp"):
        fail("program_name " + text(entry["program_name"][()]))
    default = silx.io.nxdata.get_default(f)
    if default is None or not default.is_valid:
        fail("silx finds no valid default NXdata")
    for chain in chains:
        if "chain_" + chain not in entry["instrument"]:
            fail("no instrument/chain_" + chain)
    groups = board_groups(entry, chains)
    if not groups:
        fail("no NXdata group per board")
    for key, group in groups.items():
        if text(group.attrs["NX_class"]) != "NXdata" or not silx.io.nxdata.is_valid_nxdata(group):
            fail("%s is no valid NXdata" % group.name)
        detector = entry["instrument"]["chain_%s" % key[0]]["board_%d" % key[1]]
        if text(detector.attrs["NX_class"]) != "NXdetector":
            fail(detector.name + " is no NXdetector")
        for name in ("firmware_release", "configuration"):
            if name not in detector:
                fail(detector.name + " has no " + name)
    if csv_path == "-":
        return
    comments, columns, rows = read_csv(csv_path)
    several = len(chains) > 1

    def rows_of(chain, board):
        if several:
            return [r for r in rows if r[0] == chain and r[1] == str(board)]
        return [r for r in rows if r[0] == str(board)]

    first = 2 if several else 1  # the first column after chain and board
    for (chain, board), group in sorted(groups.items()):
        label = ("%s:board%d" % (chain, board)) if several else "board%d" % board
        if mode == "spectrum":
            column = columns.index(label)
            expect_equal(label + " counts", group["counts"][()], [int(r[column]) for r in rows])
        elif mode == "waveform":
            column = columns.index(label)
            expect_equal(label + " samples", group["samples"][()], [int(r[column]) for r in rows])
        elif mode == "map":
            # Each point where the file placed it (a grid reorders them),
            # found by the number the boards gave it.
            mine = rows_of(chain, board)
            start = columns.index([c for c in columns if c.startswith("bin")][0])
            got = group["counts"][()]
            got = got.reshape(-1, got.shape[-1])
            ids = list(group["point"][()].reshape(-1))
            if sorted(i for i in ids if i >= 0) != sorted(int(r[first]) for r in mine):
                fail("%s points: file %s, CSV %s" % (label, ids, [r[first] for r in mine]))
            for r in mine:
                expect_equal("%s point %s" % (label, r[first]), got[ids.index(int(r[first]))],
                             [int(x) for x in r[start:]])
        elif mode == "list":
            mine = rows_of(chain, board)
            expect_equal(label + " timestamps", group["timestamp"][()], [int(r[first]) for r in mine])
            expect_equal(label + " energies", group["energy"][()], [int(r[first + 1]) for r in mine])
        elif mode == "listwave":
            mine = rows_of(chain, board)
            events = [r for r in mine if r[first + 1] != ""]
            expect_equal(label + " timestamps", group["timestamp"][()],
                         [int(r[first + 1]) for r in events])
            expect_equal(label + " energies", group["energy"][()], [int(r[first + 2]) for r in events])
            waves = group["waveforms"][()]
            for r in mine:
                if r[first + 1] == "":
                    event, index, value = int(r[first]), int(r[first + 3]), int(r[first + 4])
                    if waves[event, index] != value:
                        fail("%s event %d sample %d: file %d, CSV %d"
                             % (label, event, index, waves[event, index], value))
        # The statistics the CSV header gives are the detector's.
        if mode in ("spectrum", "list", "listwave"):
            name = ("%s board %d" % (chain, board)) if several else "board %d" % board
            stats = [c for c in comments if c.startswith("statistics %s: " % name)]
            if stats and "measured " in stats[0]:
                measured = int(stats[0].split("measured ")[1].split()[0].rstrip(",;"))
                detector = entry["instrument"]["chain_%s" % chain]["board_%d" % board]
                if int(detector["measured_events"][()]) != measured:
                    fail("%s measured_events %d, CSV %d"
                         % (name, detector["measured_events"][()], measured))


if __name__ == "__main__":
    main()
