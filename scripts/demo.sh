#!/usr/bin/env bash
# The main job: builds everything, serves a simulated chain of two boards on
# 127.0.0.2 and takes one acquisition of every kind from it with vxn-dpp.
# The CSV files, their plots (PNG) and the plots' gnuplot scripts land in
# ./vxn-demo-out.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vxn-dpp-sim vxn-dpp vxn-logdump

address=${VXN_DEMO_ADDRESS:-127.0.0.2}
out=vxn-demo-out
log=$(mktemp)
build/sim/vxn-dpp-sim --ip "$address" --boards 2 --quiet >"$log" 2>&1 &
sim=$!
cleanup() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$log"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
    grep -q '^ready' "$log" && break
    kill -0 "$sim" 2>/dev/null || { cat "$log"; exit 1; }
    sleep 0.1
done
grep -q '^ready' "$log" || { echo "the simulator did not start"; cat "$log"; exit 1; }
head -n -1 "$log"
mkdir -p "$out"

vxn_dpp=build/tools/vxn-dpp
echo; $vxn_dpp scan "$address"
echo; $vxn_dpp acquire "$address" --mode spectrum --time 2 --format nexus,csv -o "$out/spectrum"
echo; $vxn_dpp acquire "$address" --mode map --time 1 --points 10 --bins 1024 -o "$out/map"
echo; $vxn_dpp acquire "$address" --mode list --time 0.5 -o "$out/list"
echo; $vxn_dpp acquire "$address" --mode waveform --time 0.5 -o "$out/waveform"
echo; $vxn_dpp acquire "$address" --mode listwave --time 0.2 -o "$out/listwave"
cat > "$out/grid.toml" <<'EOF'
# A calibration of 10 eV per bin of 1024 and two regions of the simulated lines.
[calibration]
gain_keV_per_bin = 0.01
[[roi]]
name = "low"
from_keV = 0.5
to_keV = 4.0
[[roi]]
name = "high"
from_keV = 4.0
to_keV = 10.0
EOF
echo; $vxn_dpp acquire "$address" --mode map --time 1.2 --grid 4x3 --snake --bins 1024 \
    --config "$out/grid.toml" -o "$out/grid"
echo
echo "results in $out/:"
ls "$out"
