#!/usr/bin/env bash
# Installs the Debian packages that building and running need; with --tests
# also those that the test suite, the benchmarks, the sanitizers and the
# fuzzers need (scripts/test.sh and CI ask for them); with --lint the tools
# of scripts/lint.sh (which installs nothing itself). Both may be given.
# Safe to run again: it only installs what is missing. Runs apt-get itself
# as root, through sudo otherwise.
set -euo pipefail

usage() {
  echo "Usage: $0 [--tests] [--lint]" >&2
  exit 2
}

# Building the programs, their manual pages and the .deb, and running them.
build_packages=(
  cmake g++ make pkg-config
  qt6-base-dev qt6-serialport-dev libqt6serialport6 qt6-qpa-plugins
  libxlsxwriter-dev zlib1g-dev
  libmosquitto-dev libsystemd-dev libmicrohttpd-dev
  fonts-noto-cjk fonts-arphic-uming
  scdoc dpkg-dev file
  libjs-chart.js
)

# The tests and what checks them: GoogleTest and Google Benchmark, workbooks
# read back, Modbus peers, a broker, an X server, the package checks, clang
# and the sanitizer runtime for the fuzzers.
test_packages=(
  libgtest-dev libbenchmark-dev
  python3-openpyxl python3-xlsxwriter socat mbpoll python3-pymodbus python3-serial python3-serial-asyncio
  libreoffice-calc-nogui poppler-utils
  mosquitto mosquitto-clients openssl
  xvfb xauth x11-utils x11-apps xdotool libxcb1-dev
  clang libclang-rt-14-dev
  appstream desktop-file-utils systemd lintian man-db bash-completion
  systemd-container debootstrap
  prometheus chromium chromium-driver python3-selenium python3-jinja2
)

# Formatting and tidiness (clang-tidy brings run-clang-tidy).
lint_packages=(clang-format clang-tidy)

packages=("${build_packages[@]}")
for option in "$@"; do
  case "$option" in
    --tests) packages+=("${test_packages[@]}") ;;
    --lint) packages+=("${lint_packages[@]}") ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
