#!/usr/bin/env bash
# vxn-dpp acquire writing its data files, against vxn-dpp-sim running as a
# process of its own. For each run: the events the boards sent (`measured` of
# each board's last statistics) against the events in the file, the size and
# rate of the file, how long after the acquisition's end the file was closed,
# the tool's peak resident memory and processor time. Every figure comes from
# the run itself; nothing is judged but the event counts (exit status 1 when
# a file lacks an event the boards sent).
#
#   bench/acquire_files.sh [BUILD_DIR] [SECONDS_SCALE]
#
# SECONDS_SCALE (default 1) multiplies every run's time: 0.1 gives a quick
# look. Run it in a network namespace of its own, as root:
#   unshare -n sh -c 'ip link set lo up && exec bench/acquire_files.sh build'
set -euo pipefail
build=${1:-build}
scale=${2:-1}
sim_program=$build/sim/vxn-dpp-sim
tool=$build/tools/vxn-dpp
python=/usr/bin/python3 # Debian's, with h5py
work=$(mktemp -d /tmp/vxn-files-XXXXXX)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

start_sim() { # IP BOARDS RATE
    "$sim_program" --quiet --rate "$3" --ip "$1" --boards "$2" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready' "$work/sim.log" && return 0
        sleep 0.1
    done
    echo "the simulator did not start: $(cat "$work/sim.log")" >&2
    exit 1
}

stop_sim() {
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

# Counts of a NeXus file: per board, events in the file and events sent.
count_nexus() {
    "$python" - "$1" <<'PY'
import h5py, sys
f = h5py.File(sys.argv[1], "r")
entry = f["entry"]
written = sent = units = 0
for chain in entry["instrument"]:
    for board in entry["instrument"][chain]:
        det = entry["instrument"][chain][board]
        group = entry["%s_%s" % (chain, board)]
        written += len(group["energy"])
        sent += int(det["measured_events"][()])
        units += len(group["energy"])
        if "waveform_length" in group:
            units += int(group["waveform_length"][()].sum())
print(written, sent, units)
PY
}

# The same of a CSV: event rows per board against the header's `measured`.
count_csv() {
    "$python" - "$1" "$2" <<'PY'
import sys
path, listwave = sys.argv[1], sys.argv[2] == "listwave"
written = sent = units = 0
header = True
with open(path) as f:
    for line in f:
        if line.startswith("# statistics ") and "measured " in line:
            sent += int(line.split("measured ")[1].split()[0].rstrip(",;"))
        elif line.startswith("#"):
            continue
        elif header:
            header = False
        else:
            cells = line.split(",")
            written += 1 if not listwave or cells[2] != "" else 0
            units += 1
print(written, sent, units)
PY
}

status=0
printf '| %-34s | %12s | %12s | %9s | %9s | %9s | %8s | %9s | %7s |\n' run "events sent" "in the file" \
    "file MB" "file MB/s" "data MB/s" "closed s" "peak MB" "CPU s"
printf '|%s|\n' "------------------------------------|--------------|--------------|-----------|-----------|-----------|----------|-----------|---------"

# NAME IP BOARDS RATE MODE SECONDS FORMAT [ARGS...]
run() {
    local name=$1 ip=$2 boards=$3 rate=$4 mode=$5 seconds=$6 format=$7
    shift 7
    seconds=$(awk -v s="$seconds" -v k="$scale" 'BEGIN { printf "%g", s * k }')
    start_sim "$ip" "$boards" "$rate"
    local out="$work/run"
    /usr/bin/time -f '%M %U %S' -o "$work/time.txt" \
        "$tool" acquire "$ip" --mode "$mode" --time "$seconds" --timeout 30 --no-plot \
        --format "$format" -o "$out" "$@" >"$work/tool.out" 2>"$work/tool.err" || {
        echo "$name: vxn-dpp failed: $(cat "$work/tool.err")" >&2
        status=1
    }
    stop_sim
    local counts file
    if [ "$format" = csv ]; then
        file=$out.csv
        counts=$(count_csv "$file" "$mode")
    else
        file=$out.h5
        counts=$(count_nexus "$file")
    fi
    read -r written sent units <<<"$counts"
    read -r peak_kb user sys <"$work/time.txt"
    local bytes closed
    bytes=$(stat -c %s "$file")
    closed=$(sed -n 's/.*closed \([0-9.]*\) s after.*/\1/p' "$work/tool.out")
    # The data rate: 8 bytes per event or waveform sample as the boards send
    # them.
    awk -v n="$name" -v s="$sent" -v w="$written" -v b="$bytes" -v t="$seconds" -v c="${closed:--}" \
        -v m="$peak_kb" -v u="$user" -v y="$sys" -v d="$units" 'BEGIN {
        printf "| %-34s | %12d | %12d | %9.1f | %9.1f | %9.1f | %8s | %9.1f | %7.1f |\n",
               n, s, w, b / 1e6, b / 1e6 / t, d * 8 / 1e6 / t, c, m / 1024, u + y }'
    if [ "$written" != "$sent" ]; then
        echo "$name: $sent events sent, $written in the file" >&2
        status=1
    fi
    rm -f "$out".*
}

# List at the simulator's full rate, with each compression.
run "list max, bitshuffle" 127.0.85.1 2 max list 30 nexus
run "list max, deflate" 127.0.85.2 2 max list 30 nexus --compression deflate
run "list max, none" 127.0.85.3 2 max list 30 nexus --compression none
# List-wave at 100 kcps on each of 2 boards, and the CSV of the same for size.
lw_settings=$work/listwave.toml
printf '[listwave]\nlength = 64\n' >"$lw_settings"
run "listwave 2 x 100 kcps, bitshuffle" 127.0.85.5 2 100000 listwave 60 nexus --config "$lw_settings"
run "listwave 2 x 100 kcps, CSV (5 s)" 127.0.85.6 2 100000 listwave 5 csv --config "$lw_settings"
exit $status
