#!/usr/bin/env bash
# The lock rules written as attributes are checked: lock_rules.cpp keeps them
# and must compile; each variant that breaks one must fail to compile, and for
# that rule (not for a missing header or a typo). Usage:
#   check_lock_rules.sh CLANGXX INCLUDE_DIR SOURCE
set -uo pipefail
clangxx=$1 include=$2 source=$3
flags=(-std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror -I "$include")
failed=0

if ! out=$("$clangxx" "${flags[@]}" "$source" 2>&1); then
    echo "FAIL: the rule-keeping source does not compile:"
    echo "$out"
    failed=1
fi

# variant | what clang must say
cases=(
    "BREAK_GUARDED_BY|requires holding mutex 'mutex_' exclusively"
    "BREAK_ORDER|mutex 'mutex_' must be acquired before 'log_mutex_'"
    "BREAK_REQUIRES|calling function 'balance_locked' requires holding mutex 'mutex_'"
    "BREAK_PREDICATE|reading variable 'balance_' requires holding mutex 'mutex_'"
)
for entry in "${cases[@]}"; do
    macro=${entry%%|*} expected=${entry#*|}
    if out=$("$clangxx" "${flags[@]}" -D"$macro" "$source" 2>&1); then
        echo "FAIL: $macro compiled: the analysis did not catch the broken rule"
        failed=1
    elif ! grep -qF "$expected" <<<"$out"; then
        echo "FAIL: $macro failed for another reason than expected ($expected):"
        echo "$out"
        failed=1
    else
        echo "ok: $macro rejected"
    fi
done
exit $failed
