#!/usr/bin/env bash
# Takes docs/page.png: quorvel-log's live page (--http) as headless Chromium
# shows it, with four simulated modules, one of them silent, after a minute
# of trend. Usage: bash docs/page.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j 8 --target quorvel-log quorvel-sim

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

"$build/tools/quorvel-sim" --address 1-4 --drift --values 2:5012,1503,7533 \
  --values 3:24011,998,23966 --silent 4 >"$scratch/sim.out" &
pids+=($!)
until [ -s "$scratch/sim.out" ]; do sleep 0.1; done
pty=$(head -n 1 "$scratch/sim.out")

"$build/logger/quorvel-log" --port "$pty" --address 1-4 --out "$scratch/out" \
  --http 127.0.0.1:0 >"$scratch/log.out" 2>&1 &
logger=$!
pids+=("$logger")
until grep -q "http: serving" "$scratch/log.out"; do sleep 0.1; done
url=$(sed -n 's/.*http: serving .* on \(http:[^ ]*\).*/\1/p' "$scratch/log.out")

# A saved workbook for the list, then a minute of trend.
sleep 5
kill -HUP "$logger"
sleep 55

# Headless Chromium through its driver: the page's event stream never ends,
# so the shot is taken once every tile shows, not at "load".
/usr/bin/python3 - "$url" "$scratch/chromium" "$PWD/docs/page.png" <<'END'
import os, sys, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
url, profile, out = sys.argv[1:]
o = webdriver.ChromeOptions()
o.binary_location = "/usr/bin/chromium"
for f in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--hide-scrollbars",
          "--user-data-dir=" + profile, "--window-size=1280,860"):
    o.add_argument(f)
if os.geteuid() == 0:
    o.add_argument("--no-sandbox")
d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
try:
    d.get(url)
    deadline = time.monotonic() + 20
    while len([t for t in d.find_elements(By.CSS_SELECTOR, "#tiles .tile") if "V" in t.text]) < 3:
        if time.monotonic() > deadline:
            sys.exit("the page showed no readings")
        time.sleep(0.2)
    time.sleep(1.5)  # the charts' first redraw
    d.save_screenshot(out)
finally:
    d.quit()
END
echo "wrote docs/page.png"
