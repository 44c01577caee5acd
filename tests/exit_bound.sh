#!/bin/sh
# Runs a program that must end by itself within a bound, with status 0, and
# without printing the given text on its standard error.
#   exit_bound.sh SECONDS FORBIDDEN-TEXT PROGRAM [ARGS...]
bound=$1 forbidden=$2
shift 2
err=$(mktemp)
start=$(date +%s)
timeout -s KILL "$((bound + 5))" "$@" 2>"$err"
status=$?
elapsed=$(( $(date +%s) - start ))
cat "$err" >&2
fail=0
if [ "$status" -ne 0 ]; then echo "exit status $status" >&2; fail=1; fi
if [ "$elapsed" -gt "$bound" ]; then echo "took ${elapsed} s, more than ${bound} s" >&2; fail=1; fi
if grep -qF "$forbidden" "$err"; then echo "printed: $forbidden" >&2; fail=1; fi
rm -f "$err"
exit $fail
