#!/usr/bin/env bash
# Takes docs/window.png: the window under Xvfb, showing live readings from the
# simulated module. Usage: bash docs/screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build}
bash scripts/install-deps.sh --tests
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
# A current over 10 mA, so the picture shows the widest readings whole.
"$top/$build/tools/quorvel-sim" --link COM1 --values 12345,45678,564 >"$work/sim.log" 2>&1 & pids+=($!)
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
xwd -silent -id "$win" >"$work/window.xwd"
# The X window dump as PNG, with the standard library only.
/usr/bin/python3 - "$work/window.xwd" docs/window.png <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
size, width, height, order, bpp, stride = h[0], h[4], h[5], h[7], h[11], h[12]
masks, ncolors = h[14:17], h[19]
assert bpp in (24, 32), "a true-colour window is expected"
pixels = data[size + 12 * ncolors:]
def channel(v, mask):
    shift = (mask & -mask).bit_length() - 1
    return ((v & mask) >> shift) * 255 // (mask >> shift)
rows = bytearray()
step = bpp // 8
for y in range(height):
    rows.append(0)
    line = pixels[y * stride:y * stride + width * step]
    for x in range(width):
        v = int.from_bytes(line[x * step:(x + 1) * step], "little" if order == 0 else "big")
        rows += bytes(channel(v, m) for m in masks)
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
echo "wrote docs/window.png"
