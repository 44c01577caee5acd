#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when they
# are already present: apt-get runs only for what is missing.
set -euo pipefail
# hdf5-filter-plugin of this Debian release carries LZ4 and BZip2 only; the
# bitshuffle filter of vxn-dpp's data files comes with the package bitshuffle,
# which puts it on HDF5's default plugin path for every reader.
# python3-dev: the Python 3 module (the Python 2.7 module is built when a
# Python 2.7 with its headers and libpython2.7 is found; see README.md).
packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config libgtest-dev libboost-log-dev
          libasio-dev libcrypto++-dev libcli11-dev libtomlplusplus-dev gnuplot-nox python3-dev
          libhdf5-dev hdf5-tools hdf5-filter-plugin bitshuffle python3-numpy python3-h5py python3-silx
          python3-pytest python3-tango)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
