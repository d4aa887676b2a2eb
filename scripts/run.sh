#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it with a simulated
# meter module attached as COM1, so it shows live readings on any machine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# Said before anything is installed or built, which takes minutes.
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'END'
No display to show the window on: neither DISPLAY nor WAYLAND_DISPLAY is set.
Run this from a terminal of a desktop session, log in with 'ssh -X' (X11
forwarding), or give it a virtual screen:
  apt-get install xvfb && xvfb-run -s '-screen 0 1024x768x24' bash scripts/run.sh
QT_QPA_PLATFORM=offscreen runs the tool without showing the window at all.
END
  exit 1
fi

# What a build needs, and a build without the test suite (the preset
# "release", in build-release/).
bash scripts/install-deps.sh
cmake --preset release >/dev/null
build=$top/build-release
cmake --build "$build" -j "$(nproc)" --target quorvel quorvel-sim

# The demo keeps its own settings file and ports folder, so a real adapter's
# COM1 link in the user's own folder is never touched.
run=$build/run
mkdir -p "$run/config"
[ -f "$run/com.txt" ] || printf '1\r\n9600\r\n' > "$run/com.txt"
export XDG_CONFIG_HOME=$run/config

"$build/tools/quorvel-sim" --link COM1 --drift > "$run/sim.log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -L "$XDG_CONFIG_HOME/quorvel/ports/COM1" ] && break
  kill -0 "$sim" 2>/dev/null || { cat "$run/sim.log" >&2; exit 1; }
  sleep 0.05
done

echo "Simulated meter module on COM1 ($(head -n 1 "$run/sim.log")). Click 打开串口, then 采 集."
cd "$run"
"$build/app/quorvel"
