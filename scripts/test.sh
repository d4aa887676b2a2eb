#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite
# with ctest on Qt's offscreen platform (the preset "default"). QUORVEL_BUILD
# names another build folder; QUORVEL_WERROR=ON (or CI=true) makes warnings
# errors; further arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

build=${QUORVEL_BUILD:-build}
werror=${QUORVEL_WERROR:-OFF}
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset default -B "$build" -DQUORVEL_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
