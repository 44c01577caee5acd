#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a small C program against
# the installed copy twice: with pkg-config and with find_package(VXN_DPP).
# Both programs run, and so does the installed vxn-dpp.
#   install_test.sh BUILD_DIR [C flags the build was made with]
set -euo pipefail
build=$1
extra_flags=${2:-}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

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

# 1. pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc $extra_flags -o "$prefix/with-pkg-config" "$prefix/src/main.c" $(pkg-config --cflags --libs vxn-dpp) \
    -Wl,-rpath,"$(pkg-config --variable=libdir vxn-dpp)"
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
echo "installed into a prefix; built and ran with pkg-config and with find_package"
