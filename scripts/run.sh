#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it with a simulated
# meter module attached as COM1, so it shows live readings on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build build -j "$(nproc)" --target quorvel quorvel-sim

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No graphical display found: set DISPLAY (or WAYLAND_DISPLAY), or run with QT_QPA_PLATFORM=offscreen." >&2
  exit 1
fi

# The demo keeps its own settings file and ports folder, so a real adapter's
# COM1 link in the user's own folder is never touched.
run=$top/build/run
mkdir -p "$run/config"
[ -f "$run/com.txt" ] || printf '1\r\n9600\r\n' > "$run/com.txt"
export XDG_CONFIG_HOME=$run/config

"$top/build/tools/quorvel-sim" --link COM1 --drift > "$run/sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -L "$XDG_CONFIG_HOME/quorvel/ports/COM1" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$run/sim.log" >&2; exit 1; }
  sleep 0.05
done

echo "Simulated meter module on COM1 ($(head -n 1 "$run/sim.log")). Click 打开串口, then 采 集."
cd "$run"
"$top/build/app/quorvel"
