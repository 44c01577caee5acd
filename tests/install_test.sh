#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a small C program against
# the installed copy twice: with pkg-config and with find_package(VXN_DPP).
# Both programs run, and so does the installed vxn-dpp. Then the README's C
# example, which must be the text of docs/examples/spectrum.c, is built the way
# the README says and takes a spectrum from the installed simulator
# (127.0.140.2).
#   install_test.sh BUILD_DIR [C flags the build was made with]
set -euo pipefail
build=$1
extra_flags=${2:-}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
prefix=$(mktemp -d)
sim=
cleanup() {
    [ -z "$sim" ] || { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; }
    rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
for f in include/VXN_DPP.h include/VXN_DPP_version.h bin/vxn-dpp bin/vxn-dpp-sim bin/vxn-logdump bin/vxn-fwpack; do
    [ -e "$prefix/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
libdir=$(dirname "$(find "$prefix/usr" -name 'libVXN_DPP.so.1' | head -n 1)")
[ -f "$libdir/libVXN_DPP.so.1" ] && [ ! -L "$libdir/libVXN_DPP.so.1" ] ||
    { echo "libVXN_DPP.so.1 missing or not a file"; exit 1; }
[ "$(readlink "$libdir/libVXN_DPP.so")" = libVXN_DPP.so.1 ] ||
    { echo "libVXN_DPP.so does not link to libVXN_DPP.so.1"; exit 1; }
"$prefix/usr/bin/vxn-dpp" --version | grep -q '^vxn-dpp ' ||
    { echo "the installed vxn-dpp does not run"; exit 1; }

# The program a user writes from the header: no chain needed.
mkdir "$prefix/src"
cat >"$prefix/src/main.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "VXN_DPP.h"
int main(void) {
    unsigned short code = 0;
    unsigned int size = 16;
    char version[16];
    /* Before InitLibrary every call of the call frame fails with 4. */
    if (libVersion(version, &size) || !getLastError(&code) || code != EC_NOT_INITIALIZED)
        return 1;
    if (strcmp(getErrorText(62), "EC_UNKNOWN_IDENTIFIER: the address names no chain of the registry") != 0)
        return 2;
    printf("%s\n", getErrorText(code));
    printf("version %s\n", VXN_DPP_VERSION_STRING);
    return 0;
}
C

# 1. pkg-config, with the README's command line
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc $extra_flags -o "$prefix/with-pkg-config" "$prefix/src/main.c" \
    $(pkg-config --cflags --libs vxn-dpp) -Wl,-rpath,$(pkg-config --variable=libdir vxn-dpp)
"$prefix/with-pkg-config" | grep -q '^EC_NOT_INITIALIZED' || { echo "pkg-config build fails"; exit 1; }
# The installed header's version is the package's (the text has a fourth part, 0).
"$prefix/with-pkg-config" | grep -qx "version $(pkg-config --modversion vxn-dpp).0" ||
    { echo "the installed VXN_DPP_version.h is not of version $(pkg-config --modversion vxn-dpp)"; exit 1; }

# 2. find_package
cat >"$prefix/src/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(uses_vxn_dpp C)
find_package(VXN_DPP 3.7 REQUIRED)
add_executable(with-find-package main.c)
target_link_libraries(with-find-package PRIVATE VXN_DPP::VXN_DPP)
CM
cmake -S "$prefix/src" -B "$prefix/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" \
    -DCMAKE_C_FLAGS="$extra_flags" -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
cmake --build "$prefix/build" >/dev/null
"$prefix/build/with-find-package" | grep -q '^EC_NOT_INITIALIZED' || { echo "find_package build fails"; exit 1; }

# 3. The README's C example: the README shows the file, word for word.
example=$source_dir/docs/examples/spectrum.c
awk '/^<!-- docs\/examples\/spectrum.c/ { found = 1; next }
     found == 1 && /^```c$/ { found = 2; next }
     found == 2 && /^```$/ { exit }
     found == 2 { print }' "$source_dir/README.md" >"$prefix/readme-example.c"
diff -u "$example" "$prefix/readme-example.c" >&2 ||
    { echo "the C example in README.md is not docs/examples/spectrum.c"; exit 1; }
cc $extra_flags -Wall -Wextra -Werror -o "$prefix/spectrum" "$example" \
    $(pkg-config --cflags --libs vxn-dpp) -Wl,-rpath,$(pkg-config --variable=libdir vxn-dpp)

address=127.0.140.2
mkfifo "$prefix/sim-output"
"$prefix/usr/bin/vxn-dpp-sim" --ip "$address" --boards 2 --quiet >"$prefix/sim-output" 2>&1 &
sim=$!
exec 3<"$prefix/sim-output"
ready=
for _ in $(seq 20); do
    IFS= read -r -t 10 line <&3 || break
    [ "$line" = ready ] && { ready=1; break; }
done
[ -n "$ready" ] || { echo "the installed simulator did not start on $address"; exit 1; }
"$prefix/spectrum" "$address" >"$prefix/spectrum.out" ||
    { cat "$prefix/spectrum.out"; echo "the C example failed"; exit 1; }
cat "$prefix/spectrum.out"
# A line per board: its counts, and the real time of its last record, the
# acquisition's 2 s (the simulator counts it in whole records).
for board in 0 1; do
    grep -Eq "^board $board: [1-9][0-9]* counts in 2\.000 s, " "$prefix/spectrum.out" ||
        { echo "the C example printed no spectrum of board $board"; exit 1; }
done
[ "$(wc -l <"$prefix/spectrum.out")" -eq 2 ] || { echo "the C example printed more than its spectra"; exit 1; }
echo "installed into a prefix; built and ran with pkg-config and with find_package; the README's C example took a spectrum"
