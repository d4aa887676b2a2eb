#!/usr/bin/env bash
# Takes docs/window.png: the window under Xvfb, showing live readings from the
# simulated module. Usage: bash docs/screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build}
bash scripts/install-deps.sh --tests
if ! command -v xwd >/dev/null || ! dpkg-query -W imagemagick >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y -qq --no-install-recommends x11-apps imagemagick
fi
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target quorvel quorvel-sim

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 800x600x24 >/dev/null 2>&1 & pids+=($!)
export DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/config
mkdir -p "$work/run" && printf '1\r\n9600\r\n' >"$work/run/com.txt"
"$top/$build/tools/quorvel-sim" --link COM1 >"$work/sim.log" 2>&1 & pids+=($!)
(cd "$work/run" && exec "$top/$build/app/quorvel") >"$work/app.log" 2>&1 & pids+=($!)

win=
for _ in $(seq 100); do
  win=$(xdotool search --onlyvisible --name '^Quorvel +Skerrow$' 2>/dev/null | head -n 1) && [ -n "$win" ] && break
  sleep 0.1
done
[ -n "$win" ] || { cat "$work/app.log" >&2; exit 1; }
sleep 0.5
xdotool mousemove --window "$win" 103 252 click 1   # 打开串口
xdotool mousemove --window "$win" 436 168 click 1   # 采 集
sleep 1.2
xdotool mousemove --window "$win" 0 0
xwd -silent -id "$win" | convert xwd:- docs/window.png
echo "wrote docs/window.png"
