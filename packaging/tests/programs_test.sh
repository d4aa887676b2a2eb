#!/usr/bin/env bash
# The three programs of the build tree as a user meets them first, with no
# display and an empty environment: --version, --help, and the window's
# message when there is nothing to show it on.
# Usage: programs_test.sh VERSION   (QUORVEL_BUILD_DIR names the build tree)
set -euo pipefail

version=${1:?version}
build=${QUORVEL_BUILD_DIR:?}
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
declare -A program=([quorvel]=app/quorvel [quorvel-log]=logger/quorvel-log
    [quorvel-sim]=tools/quorvel-sim)
bare=(env -i PATH=/usr/bin:/bin)

for name in quorvel quorvel-log quorvel-sim; do
    exe=$build/${program[$name]}
    status=0
    out=$("${bare[@]}" "$exe" --version 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name --version exited with $status: $out"
    [ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"
    status=0
    out=$("${bare[@]}" "$exe" --help 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$name --help exited with $status: $out"
    [[ $out == "Usage: $name "* ]] || fail "$name --help does not start with its usage: $out"
    grep -q -- '--version' <<<"$out" || fail "$name --help does not list --version"
done

# The window without any display: a message and status 1, not Qt's abort.
status=0
out=$("${bare[@]}" "$build/app/quorvel" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "quorvel without a display exited with $status: $out"
grep -q 'QT_QPA_PLATFORM=offscreen' <<<"$out" || fail "quorvel does not say how to run: $out"
echo "programs checked"
