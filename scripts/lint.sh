#!/usr/bin/env bash
# Checks that every tracked C++ file is formatted as .clang-format says, and
# runs clang-tidy (.clang-tidy) over the product's sources in parallel, using
# the compile commands of a configured build (default: build).
#
# usage: scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${QUORVEL_BUILD:-build}
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

[ -f "$build/compile_commands.json" ] || cmake --preset default -B "$build" >/dev/null
# The product's own sources: not the tests, and not what moc generates.
run-clang-tidy -p "$build" -j "$(nproc)" -quiet \
  "^$PWD/(app|serial|protocol|recording|tools|logger|logger/mqtt|logger/http)/[^/]+\.cpp\$" >"$build/clang-tidy.log" 2>&1 ||
  { grep -E 'error:|warning:' -A3 "$build/clang-tidy.log" >&2; exit 1; }
echo "clang-format and clang-tidy: clean"
