"""The data files of every acquisition mode as a user opens them: h5py reads
the values, and silx finds a valid NXdata to show by following the default
attributes. Run by Debian's /usr/bin/python3 with the path of
nexus_sample_writer, which writes the files; a missing h5py or silx is a
failure, not a skip."""

import os
import subprocess
import sys
import tempfile

import h5py
import numpy
import silx.io.nxdata

MODES = ("spectrum", "map", "waveform", "list", "listwave")
BOARD0 = "/entry/chain_127.0.0.2_board_0"


def text(value):
    return value.decode() if isinstance(value, bytes) else str(value)


def check_classes(f):
    missing = []

    def visit(name, obj):
        if isinstance(obj, h5py.Group) and "NX_class" not in obj.attrs:
            missing.append(name)

    f.visititems(visit)
    assert not missing, "groups without NX_class: %s" % missing


def check_spectrum(f):
    counts = f[BOARD0 + "/counts"][()]
    assert (counts == numpy.arange(1024) * 7 % 50).all()
    assert text(f[BOARD0].attrs["axes"]) == "energy"
    assert abs(f[BOARD0 + "/energy"][10] - 0.2) < 1e-12
    det = f["/entry/instrument/chain_127.0.0.2/board_0"]
    assert text(det.attrs["NX_class"]) == "NXdetector"
    assert det["real_time"][()] == 2.0 and det["dead_time"][()] == 25.0
    assert text(det["configuration/coupling"][()]) == "AC_Slow"
    assert text(det["configuration/peaking_time"].attrs["units"]) == "us"
    assert det["rois/Fe/counts"][()] == 123
    assert text(f["/entry/data"].attrs["axes"]) == "energy"


def check_map(f):
    counts = f[BOARD0 + "/counts"][()]
    assert counts.shape == (3, 4, 256)
    assert (counts[0, 1] == (1 + numpy.arange(256)) % 5).all()
    # Serpentine: row 1 runs from the right; points 4..7 there.
    assert (counts[1, 3] == (4 + numpy.arange(256)) % 5).all()
    assert (counts[2, 1] == (9 + numpy.arange(256)) % 5).all()
    # Points 10 and 11 never came.
    assert not counts[2, 2].any() and not counts[2, 3].any()
    image = silx.io.nxdata.NXdata(f[BOARD0 + "_roi_Fe"])
    assert image.is_valid and image.signal.shape == (3, 4)
    assert f["/entry/instrument/chain_127.0.0.2/board_0/points_arrived"][()] == 10
    assert f["/entry/interrupted"][()] == 1
    assert text(f["/entry/interrupted"].attrs["reason"]) == "stopped by the user"


def check_waveform(f):
    assert (f[BOARD0 + "/samples"][()] == numpy.arange(2000) % 1000).all()
    assert abs(f[BOARD0 + "/time"][1999] - 39.98) < 1e-9


def check_list(f):
    i = numpy.arange(3000, dtype=numpy.uint64)
    for board in (0, 1):
        group = f["/entry/chain_127.0.0.2_board_%d" % board]
        assert (group["energy"][()] == (i * 13 + board) % 65536).all()
        assert (group["timestamp"][()] == i * 100).all()
        assert not group["flags"][()].any()
        assert text(group["timestamp"].attrs["units"]) == "10 ns"
    assert f["/entry/data/board_127.0.0.2_1"][()].sum() == 3000


def check_listwave(f):
    group = f[BOARD0]
    assert (group["energy"][()] == numpy.arange(50)).all()
    waves = group["waveforms"][()]
    assert waves.shape == (50, 16)
    assert (waves[10] == 160 + numpy.arange(16)).all()
    assert (waves[3, :8] == 48 + numpy.arange(8)).all() and not waves[3, 8:].any()
    assert group["waveform_length"][3] == 8 and group["waveform_length"][49] == 16
    assert group["waveforms"].attrs["orphan_samples"] == 0


def main():
    writer = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.check_call([writer, folder])
        for mode in MODES:
            path = os.path.join(folder, mode + ".h5")
            with h5py.File(path, "r") as f:
                nxdata = silx.io.nxdata.get_default(f)
                assert nxdata is not None, "%s: no default NXdata" % mode
                assert nxdata.is_valid, "%s: %s" % (mode, nxdata.issues)
                assert text(f["/entry/program_name"][()]) == "vxn-dpp"
                assert text(f["/entry/mode"][()]) == mode
                check_classes(f)
                globals()["check_" + mode](f)
            print("%s: the default NXdata is valid, signal %s" % (mode, nxdata.signal.shape))


if __name__ == "__main__":
    main()
