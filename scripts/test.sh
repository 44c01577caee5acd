#!/usr/bin/env bash
# Every test: the normal build, then the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (optimised as well), then the tests that drive
# threads under ThreadSanitizer, failing on any report.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Most tests wait on loopback peers and timers, not on the processor: run
# more of them at once than there are cores.
jobs=$(( $(nproc) * 4 ))

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

# The sanitizer stage builds at -O2 (RelWithDebInfo), not at -O0: only once
# the optimiser inlines do units that disagree about an inline function (an
# ODR break, such as two Asio configurations) free each other's memory with
# the wrong function, which AddressSanitizer then reports; at -O0 the linker
# keeps one copy for all and hides it. It replaces the -O0 build rather than
# joining it: building every test under the sanitizers is the longest stage
# of this command (about a quarter of an hour on two shared cores here),
# and two such builds would not fit the command's 20 minutes.
# Line tables only (-g1) in the sanitizer builds: their reports still name
# file and line, and their builds take about a quarter less time.
line_tables=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
             -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" \
    -DVXN_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

# The tests that drive threads, under clang's ThreadSanitizer (gcc 12's reports
# races that are none on std::timed_mutex). Only their targets are built. The
# backlog test streams at full rate and needs the processors to itself. The
# eight-chain streaming test is left out: what it asserts is that register
# answers keep within their time-out while eight chains stream at full rate,
# which the sanitizer's slowdown of every thread does not leave room for (its
# threads and paths are those of the backlog test, which runs here).
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${line_tables[@]}" \
    -DVXN_TSAN=ON >/dev/null
cmake --build build-tsan --target vxn_concurrency_tests
full_rate='^TCPIP_Port\.a_backlog_holds'
not_here='^streaming\.eight_chains'
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
ctest --test-dir build-tsan -L concurrency -E "$full_rate|$not_here" -j "$jobs" --output-on-failure \
    --timeout 600
ctest --test-dir build-tsan -L concurrency -R "$full_rate" --output-on-failure --timeout 600
unset TSAN_OPTIONS

# The fuzz targets (clang's libFuzzer), each for a bounded number of inputs
# from its seeds and the inputs once found failing.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVXN_FUZZ=ON -DVXN_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target vxn_fuzz
ctest --test-dir build-fuzz -L fuzz -j "$(nproc)" --output-on-failure
