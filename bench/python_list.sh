#!/usr/bin/env bash
# chain.list() of the Python package vxn_dpp at the simulator's full rate,
# next to the C reader of `vxn-bench list` (getAvailableData, then getData of
# at most a million events, one thread per chain), each against vxn-dpp-sim
# running as a process of its own, one after the other. Printed per pair of
# runs: events delivered per second of each and their ratio, the events lost
# (those the board measured, `measured` of its last statistics, less those
# delivered), processor time per million events and peak resident memory of
# the Python process. Exit status 1 when either lost an event; the times are
# not judged.
#
#   bench/python_list.sh [BUILD_DIR] [SECONDS] [PAIRS]
#
# Defaults: build, 10 s, 1 pair. With several pairs the medians of each
# rate and their ratio end the output (the C and Python runs alternate, so
# that both see the same changes of the machine's load). Python: Debian's /usr/bin/python3 (numpy),
# or $PYTHON. Run it in a network namespace of its own, as root:
#   unshare -n sh -c 'ip link set lo up && exec bench/python_list.sh build'
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
pairs=${3:-1}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
sim_program=$build/sim/vxn-dpp-sim
bench_program=$build/bench/vxn-bench
ip=127.0.82.1 # the Python reader's chain; vxn-bench takes 127.0.81.x
work=$(mktemp -d /tmp/vxn-python-list-XXXXXX)
sim_pid=
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

c_run() { # prints: events/s events sent
    "$bench_program" list --chains 1 --seconds "$seconds" --bare 0 >"$work/c.txt" 2>&1 || true
    awk '/^events delivered per s/ { rate = $6 * 1e6 }
         /^events received/ { got = $4; sent = $6 }
         END { printf "%.0f %d %d\n", rate, got, sent }' "$work/c.txt"
}

python_run() { # prints: events/s events measured cpu-seconds peak-MB
    # The same simulated data as vxn-bench's chain: full rate, seed 7.
    "$sim_program" --quiet --rate max --seed 7 --ip "$ip" >"$work/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 100); do
        grep -q '^ready' "$work/sim.log" && break
        sleep 0.1
    done
    grep -q '^ready' "$work/sim.log" || { echo "the simulator did not start" >&2; exit 1; }
    PYTHONPATH="$source_dir/python:$build/python3" "$python" - "$ip" "$seconds" <<'PY'
import resource, sys, time
import vxn_dpp

ip, seconds = sys.argv[1], float(sys.argv[2])
with vxn_dpp.Library() as lib:
    chain = lib.chain(ip, timeout=30)
    cpu0, began = time.process_time(), time.monotonic()
    run = chain.list(seconds)
    events = 0
    try:
        for block in run:
            events += block.shape[0]
    except vxn_dpp.Error as error:  # counted as lost events below
        print("python run: %s" % error, file=sys.stderr)
    wall, cpu = time.monotonic() - began, time.process_time() - cpu0
    stats = run.statistics[0]
    measured = stats.measured if stats is not None else 1
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
print("%.0f %d %d %.3f %.1f" % (events / wall, events, measured, cpu, peak))
PY
    kill "$sim_pid"
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
}

status=0
rates=()
echo "chain.list() against vxn-bench's C reader, $seconds s at the simulator's full rate"
for pair in $(seq "$pairs"); do
    read -r c_rate c_got c_sent < <(c_run)
    read -r p_rate p_got p_sent p_cpu p_peak < <(python_run)
    c_lost=$((c_sent - c_got))
    p_lost=$((p_sent - p_got))
    awk -v pr="$p_rate" -v cr="$c_rate" -v pg="$p_got" -v cpu="$p_cpu" -v peak="$p_peak" \
        -v pl="$p_lost" -v cl="$c_lost" -v pair="$pair" 'BEGIN {
        printf "run %d\n", pair
        printf "%-26s python %8.3f M/s   C %8.3f M/s   ratio %.2f\n", "events delivered per s",
               pr / 1e6, cr / 1e6, (cr > 0 ? pr / cr : 0)
        printf "%-26s python %d   C %d\n", "events lost", pl, cl
        printf "%-26s python %.3f s   peak RSS %.1f MB\n", "CPU per million events",
               (pg > 0 ? cpu / (pg / 1e6) : 0), peak
    }'
    rates+=("$p_rate $c_rate")
    if [ "$p_lost" -ne 0 ] || [ "$c_lost" -ne 0 ] || [ "$p_got" -eq 0 ] || [ "$c_got" -eq 0 ]; then
        status=1
    fi
done
if [ "$pairs" -gt 1 ]; then
    printf '%s\n' "${rates[@]}" | sort -n -k1,1 | awk '{ p[NR] = $1 } END {
        m = (NR % 2) ? p[(NR + 1) / 2] : (p[NR / 2] + p[NR / 2 + 1]) / 2; print m }' >"$work/p"
    printf '%s\n' "${rates[@]}" | sort -n -k2,2 | awk '{ c[NR] = $2 } END {
        m = (NR % 2) ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2; print m }' >"$work/c"
    awk -v p="$(cat "$work/p")" -v c="$(cat "$work/c")" -v n="$pairs" 'BEGIN {
        printf "median of %d                python %8.3f M/s   C %8.3f M/s   ratio %.2f\n",
               n, p / 1e6, c / 1e6, (c > 0 ? p / c : 0) }'
fi
[ "$status" -eq 0 ] && echo "no loss" || echo "FAILED: events lost or a reader failed"
exit "$status"
