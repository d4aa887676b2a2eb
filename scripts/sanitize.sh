#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan and runs the whole test suite there (all but the packaging test,
# which only repeats the normal build's programs). Clean means every test
# passes: a sanitizer report, leaks included, ends its program with an error
# and so fails its test. No suppressions are needed. The preset is
# "sanitize"; QUORVEL_WERROR=ON (or CI=true) makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --tests

build=${QUORVEL_ASAN_BUILD:-build-asan}
werror=${QUORVEL_WERROR:-OFF}
[ "${CI:-}" = "true" ] && werror=ON
cmake --preset sanitize -B "$build" -DQUORVEL_WERROR="$werror" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -LE packaging
