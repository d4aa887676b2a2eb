#!/usr/bin/env bash
# Takes docs/chart.png: the chart sheet of a recorded workbook as LibreOffice
# prints it, from the print test. Usage: bash docs/chart.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install-deps.sh --tests
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target recording_render_test
QUORVEL_KEEP_CHART_PAGE="$PWD/docs/chart.png" "$build/recording/tests/recording_render_test"
echo "wrote docs/chart.png"
