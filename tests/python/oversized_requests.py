# Data requests far larger than any board's data, in every acquisition mode,
# and what each costs this process. Runs in a process of its own so that its
# memory high-water mark (VmHWM, which cannot be reset) starts low: an array
# allocated for a request shows as the mark's growth across the call.
#   oversized_requests.py ADDRESS     (a simulated chain of one board there)
# Prints one line "rows: JSON": per call, what it returned, the last error
# after it, its arrays' lengths, the growth of VmHWM in kB, and what the test
# expects of the first three.
from __future__ import print_function

import json
import os
import sys

os.environ["VXN_DPP_QUIET"] = "1"  # the rows are the only output

from vxn_harness import Answers, wait_until  # noqa: E402 (puts the module on the path)

import VXN_DPP as V  # noqa: E402

ip = sys.argv[1]
UNKNOWN = "127.0.0.0"  # no chain has it; only looked up, never connected
OUT_OF_RANGE, WRONG_MODE, UNKNOWN_ID, NOT_INITIALIZED = 60, 69, 62, 4
answers = Answers()
rows = []


def memory_kb():
    values = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                values[name] = int(rest.split()[0])
    return values


def call(state, function, args, ok, code, lengths):
    """Makes one data call and records it with what it should give: `ok`,
    the last error `code` after it, the lengths of its arrays."""
    V.pyresetLastError()
    before = memory_kb()
    result = function(*args)
    after = memory_kb()
    rows.append({
        "call": "%s: %s%r" % (state, function.__name__, args),
        "got": [result[0], V.pygetLastError()[1], [len(x) for x in result[1:] if hasattr(x, "__len__")]],
        "expected": [ok, code, lengths],
        "hwm_growth_kb": after["VmHWM"] - before["VmHWM"],
        "rss_kb": before["VmRSS"],
    })


def available():
    ok, count = V.pygetAvailableData(ip, 0)
    return count if ok else 0


def last_data_received():
    return V.pyisLastDataReceived(ip, 0) == (True, True)


def refused(code, lengths):
    """A refusal with `code` whose arrays have these lengths."""
    return (False, code, lengths)


# The arrays of a refused request take nothing, but pygetData's 4096 bins.
BINS, NONE, NONE_OF_4 = [4096], [0], [0, 0, 0, 0]


def issue(function, *args):
    """Issues a command and waits for its answer (start_listwave has none)."""
    call_id = function(*args)
    if call_id == 0:
        sys.exit("%s%r refused: %r" % (function.__name__, args, V.pygetLastError()))
    if function is not V.pystart_listwave:
        answers.wait_for(call_id)


V.pyregister_callback(answers)
if not V.pyInitLibrary() or not V.pyadd_to_query(ip):
    sys.exit("the library did not start")
wait_until(lambda: V.pyget_boards_in_chain(ip) == (True, 1), "the chain")

# Each state: how to get there, then its calls as (function, arguments, the
# expected return, last error and lengths). In single-spectrum mode the size
# must be the depth; the map functions and the waveform refuse the mode.
states = [
    ("spectrum", lambda: (issue(V.pystart, ip, 0.3, 1024), wait_until(last_data_received, "the spectrum")), [
        (V.pygetData, (ip, 0, 10 ** 7), refused(OUT_OF_RANGE, BINS)),
        (V.pygetData, (ip, 0, 2 ** 32 - 1), refused(OUT_OF_RANGE, BINS)),
        (V.pygetData, (UNKNOWN, 0, 10 ** 7), refused(UNKNOWN_ID, BINS)),
        (V.pygetData, (ip, 7, 10 ** 7), refused(OUT_OF_RANGE, BINS)),
        (V.pygetListWaveData, (ip, 0, 10 ** 7), refused(WRONG_MODE, NONE)),
        (V.pygetListWaveData, (UNKNOWN, 0, 2 ** 32 - 1), refused(UNKNOWN_ID, NONE)),
        (V.pygetLiveDataMap, (ip, 0, 10 ** 7), refused(WRONG_MODE, NONE)),
        (V.pygetLiveDataMap, (ip, 7, 2 ** 32 - 1), refused(OUT_OF_RANGE, NONE)),
        (V.pygetWaveData, (ip, 0, 2 ** 31), refused(WRONG_MODE, NONE)),
        (V.pygetWaveData, (UNKNOWN, 0, 2 ** 31), refused(UNKNOWN_ID, NONE)),
        (V.pygetAllData, (ip, 0, 1024, 2 ** 31), refused(WRONG_MODE, NONE_OF_4)),
        (V.pygetAllData, (ip, 0, 2 ** 32 - 1, 2 ** 32 - 1), refused(WRONG_MODE, NONE_OF_4)),
        (V.pygetAllData, (ip, 7, 1024, 2 ** 31), refused(OUT_OF_RANGE, NONE_OF_4)),
        (V.pygetData, (ip, 0, 1024), (True, 0, [4096])),
    ]),
    # More events than are waiting is refused; the events stay for a request
    # of what is waiting.
    ("list", lambda: (issue(V.pystart_list, ip, 0.3), wait_until(last_data_received, "the events"),
                      wait_until(lambda: available() > 4096, "more than 4096 events")), [
        (V.pygetData, (ip, 0, 10 ** 7), refused(OUT_OF_RANGE, BINS)),
        (V.pygetData, (ip, 0, 2 ** 32 - 1), refused(OUT_OF_RANGE, BINS)),
        (V.pygetListWaveData, (ip, 0, 10 ** 7), refused(WRONG_MODE, NONE)),
        (V.pygetAllData, (ip, 0, 1024, 2 ** 31), refused(WRONG_MODE, NONE_OF_4)),
        "events waiting",
    ]),
    # More spectra than are complete, or a size that is not the depth. The
    # arrays of 15 spectra of 1024 bins are past the unchecked room.
    ("map", lambda: (issue(V.pystart_map, ip, 20, 30, 1024), wait_until(last_data_received, "the map"),
                     wait_until(lambda: available() >= 15, "15 map spectra")), [
        (V.pygetAllData, (ip, 0, 1024, 2 ** 31), refused(OUT_OF_RANGE, NONE_OF_4)),
        (V.pygetAllData, (ip, 0, 1024, 10 ** 5), refused(OUT_OF_RANGE, NONE_OF_4)),
        (V.pygetAllData, (ip, 0, 2 ** 20, 2 ** 12), refused(OUT_OF_RANGE, NONE_OF_4)),
        (V.pygetAllData, (ip, 0, 4096, 20), refused(OUT_OF_RANGE, NONE_OF_4)),
        (V.pygetLiveDataMap, (ip, 0, 10 ** 7), refused(OUT_OF_RANGE, NONE)),
        (V.pygetData, (ip, 0, 10 ** 7), refused(WRONG_MODE, BINS)),
        (V.pygetLiveDataMap, (ip, 0, 1024), (True, 0, [1024])),
        "spectra complete",
    ]),
    # A size that is no buffer length the header allows, or not this one.
    ("waveform", lambda: (issue(V.pystart_waveform, ip, 0, 1, 0, 0, 0.5, 2),
                          wait_until(lambda: available() >= 2 * 16384, "the waveform")), [
        (V.pygetWaveData, (ip, 0, 2 ** 31), refused(OUT_OF_RANGE, NONE)),
        (V.pygetWaveData, (ip, 0, 2 ** 32 - 1), refused(OUT_OF_RANGE, NONE)),
        (V.pygetWaveData, (ip, 0, 2049 * 16384), refused(OUT_OF_RANGE, NONE)),
        (V.pygetWaveData, (ip, 0, 3 * 16384 + 4), refused(OUT_OF_RANGE, NONE)),
        (V.pygetWaveData, (ip, 0, 16384), (False, OUT_OF_RANGE, [16384])),
        (V.pygetData, (ip, 0, 10 ** 7), refused(WRONG_MODE, BINS)),
        (V.pygetWaveData, (ip, 0, 2 * 16384), (True, 0, [2 * 16384])),
    ]),
    ("list-wave", lambda: (issue(V.pystart_listwave, ip, 0.3, 1, 8, 0),
                           wait_until(lambda: available() > 4096, "more than 4096 units")), [
        (V.pygetListWaveData, (ip, 0, 10 ** 7), refused(OUT_OF_RANGE, NONE)),
        (V.pygetListWaveData, (ip, 0, 2 ** 32 - 1), refused(OUT_OF_RANGE, NONE)),
        (V.pygetData, (ip, 0, 10 ** 7), refused(OUT_OF_RANGE, BINS)),
        (V.pygetWaveData, (ip, 0, 2 ** 31), refused(WRONG_MODE, NONE)),
        "units waiting",
    ]),
]

for state, reach, calls in states:
    reach()
    issue(V.pystop, ip)
    for entry in calls:
        # What is waiting once the requests above have been refused: all of
        # it, in one request larger than the unchecked room.
        if entry == "events waiting":
            held = available()
            entry = (V.pygetData, (ip, 0, held), (True, 0, [held]))
        elif entry == "units waiting":
            held = available()
            entry = (V.pygetListWaveData, (ip, 0, held), (True, 0, [held]))
        elif entry == "spectra complete":
            held = available()
            entry = (V.pygetAllData, (ip, 0, 1024, held),
                     (True, 0, [1024 * held, held, 4 * held, 24 * held]))
        function, args, (ok, code, lengths) = entry
        call(state, function, args, ok, code, lengths)

V.pyCloseLibrary()
for function, args, (ok, code, lengths) in [
    (V.pygetData, (ip, 0, 10 ** 7), refused(NOT_INITIALIZED, BINS)),
    (V.pygetAllData, (ip, 0, 1024, 2 ** 31), refused(NOT_INITIALIZED, NONE_OF_4)),
]:
    call("closed", function, args, ok, code, lengths)

print("rows: " + json.dumps(rows))
