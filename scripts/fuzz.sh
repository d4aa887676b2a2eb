#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs them all at
# once for SECONDS each (default 20), printing each one's run count. Fails on
# any finding; the input is kept in build-fuzz/fuzz/findings. The preset is
# "fuzz"; QUORVEL_WERROR=ON (or CI=true) makes warnings errors.
#
# usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
case $seconds in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh --tests

build=${QUORVEL_FUZZ_BUILD:-build-fuzz}
werror=${QUORVEL_WERROR:-OFF}
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset fuzz -B "$build" -DQUORVEL_FUZZ_SECONDS="$seconds" -DQUORVEL_WERROR="$werror" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzzers
cmake --build "$build" --target fuzz
