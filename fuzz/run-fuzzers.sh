#!/usr/bin/env bash
# Runs the given fuzzers side by side for SECONDS each, every one on its own
# growing corpus under OUTDIR plus its seeds from SEEDDIR, and prints each
# one's run count. Fails when any of them reports a finding; the input that
# caused it is kept under OUTDIR/findings.
#
# usage: run-fuzzers.sh OUTDIR SECONDS SEEDDIR NAME=PROGRAM...
set -uo pipefail
out=$1 seconds=$2 seeds=$3
shift 3
mkdir -p "$out/findings"

names=() pids=()
for target in "$@"; do
  name=${target%%=*} program=${target#*=}
  mkdir -p "$out/corpus/$name"
  dirs=("$out/corpus/$name")
  [ -d "$seeds/$name" ] && dirs+=("$seeds/$name")
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/findings/$name-" "${dirs[@]}" >"$out/$name.log" 2>&1 &
  names+=("$name") pids+=($!)
done

status=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  wait "${pids[$i]}"
  rc=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$out/$name.log" | tail -n 1)
  if [ "$rc" -eq 0 ] && [ -n "$runs" ]; then
    echo "fuzz $name: ${runs} runs in ${seconds} s, no finding"
  else
    echo "fuzz $name: FINDING (exit status $rc), log $out/$name.log:"
    tail -n 40 "$out/$name.log"
    status=1
  fi
done
exit $status
