#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-serialport-dev libqt6serialport6 qt6-qpa-plugins
  libxlsxwriter-dev zlib1g-dev
  fonts-noto-cjk
  libgtest-dev libbenchmark-dev
  python3-openpyxl python3-xlsxwriter socat mbpoll python3-pymodbus python3-serial python3-serial-asyncio
  libreoffice-calc-nogui poppler-utils
  libmosquitto-dev mosquitto mosquitto-clients openssl
  xvfb xauth x11-utils x11-apps xdotool
  clang libclang-rt-14-dev clang-format clang-tidy
  appstream desktop-file-utils dpkg-dev file systemd
  libjs-chart.js prometheus chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
