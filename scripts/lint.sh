#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted as .clang-format
# says, and runs clang-tidy (.clang-tidy) over the product's sources in
# parallel, using the compile commands of a configured build (default:
# build; QUORVEL_BUILD names another). Installs nothing: a missing tool
# fails, naming what installs it. Which file may include which is the
# build's own check (cmake/layers.cmake), not this script's.
#
# usage: scripts/lint.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in clang-format clang-tidy run-clang-tidy; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "lint: ${missing[*]} not found; install with: bash scripts/install-deps.sh --lint" >&2
  exit 1
fi

build=${QUORVEL_BUILD:-build}
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

[ -f "$build/compile_commands.json" ] || cmake --preset default -B "$build" >/dev/null
# The product's own sources: not the tests, and not what moc generates.
areas='app|serial|protocol|recording|options|tools|logger'
run-clang-tidy -p "$build" -j "$(nproc)" -quiet \
  "^$PWD/($areas)/(?!(.*/)?tests/)([^/]+/)*[^/]+\.cpp\$" >"$build/clang-tidy.log" 2>&1 ||
  { grep -E 'error:|warning:' -A3 "$build/clang-tidy.log" >&2; exit 1; }
echo "clang-format and clang-tidy: clean"
