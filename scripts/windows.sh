#!/usr/bin/env bash
# The Windows build, made on Debian alone.
#
#   bash scripts/windows.sh                 the toolchain (once), then the zip
#                                           and the installer in build-windows/
#   bash scripts/windows.sh --toolchain     the toolchain only
#   bash scripts/windows.sh --test          the build, then its tests under Wine
#   bash scripts/windows.sh --ci        --test, unless the toolchain is not built
#                                           yet and the machine has under 4 cores
#                                           (then it says so and skips: building
#                                           it takes about 20 min on 2 cores)
#   bash scripts/windows.sh --wine PROGRAM [ARGS...]
#                                           one program of the build under Wine,
#                                           its COM1 the terminal named by
#                                           QUORVEL_WINE_COM1
#
# The toolchain is Debian's MinGW-w64 compiler and the libraries the programs
# link (Qt base and serial port, OpenSSL, libmosquitto, libxlsxwriter,
# libmicrohttpd, GoogleTest), built from Debian's own source packages. It is
# kept in a folder keyed by those packages' versions
# (QUORVEL_WINDOWS_CACHE, /var/cache/quorvel by default), so it is built
# once per machine and again only when a version changes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  echo "Usage: $0 [--toolchain | --test | --ci | --wine PROGRAM [ARGS...]]" >&2
  exit 2
}

mode=package
case "${1:-}" in
  "") ;;
  --toolchain) mode=toolchain ;;
  --test) mode=test ;;
  --ci) mode=ci ;;
  --wine)
    mode=wine
    shift
    [ $# -ge 1 ] || usage
    ;;
  *) usage ;;
esac
[ "$mode" = wine ] || [ $# -le 1 ] || usage

jobs="${QUORVEL_JOBS:-$(nproc)}"
[ "$jobs" -le 6 ] || jobs=6
build="${QUORVEL_WINDOWS_BUILD:-$root/build-windows}"
cache_root="${QUORVEL_WINDOWS_CACHE:-/var/cache/quorvel}"
target=x86_64-w64-mingw32

log() { echo "windows.sh: $*" >&2; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
apt_get() {
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# The cross compiler with POSIX threads (std::thread needs them), zlib for
# it, Wine to run the result, NSIS for the installer, the host's Qt for its
# tools (moc, uic, rcc run here), dpkg-dev to unpack source packages.
host_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  wine64 nsis cmake ninja-build make perl patch pkg-config dpkg-dev zip
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev googletest
  xvfb xauth xdotool python3-openpyxl
)

install_host_packages() {
  local missing=() p
  for p in "${host_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# Source packages come through an apt configuration of our own: the same
# archive as the system's, with deb-src entries, in its own lists folder, so
# the system's sources and lists stay as they are.
apt_dir="$cache_root/apt"
apt_opts() {
  printf '%s\n' -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts="$apt_dir/sources.list.d" \
    -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" \
    -o APT::Sandbox::User=root
}
apt_src() {
  local opts
  mapfile -t opts < <(apt_opts)
  apt-get "${opts[@]}" "$@"
}
apt_cache_src() {
  local opts
  mapfile -t opts < <(apt_opts)
  apt-cache "${opts[@]}" "$@"
}

setup_apt_src() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The suites and archives the system already uses, as deb-src lines.
  local lines
  lines="$(
    {
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && grep -E '^deb ' "$f" || true
      done | sed -E 's/^deb /deb-src /'
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '
          /^[[:space:]]*$/ { emit(); next }
          /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
          /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
          /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
          /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); key = $0 }
          END { emit() }
          function emit(   n, s, i, opt) {
            if (uris != "" && suites != "") {
              opt = key != "" ? "[signed-by=" key "] " : ""
              n = split(suites, s, /[[:space:]]+/)
              for (i = 1; i <= n; i++) print "deb-src " opt uris " " s[i] " " comps
            }
            uris = ""; suites = ""; comps = ""; key = ""
          }' "$f"
      done
    } | grep -E 'debian\.org|debian-security' || true
  )"
  if [ -z "$lines" ]; then
    echo "windows.sh: no Debian archive found in /etc/apt to fetch source packages from" >&2
    exit 1
  fi
  printf '%s\n' "$lines" >"$apt_dir/sources.list.new"
  if ! cmp -s "$apt_dir/sources.list.new" "$apt_dir/sources.list" || [ ! -e "$apt_dir/updated" ]; then
    mv "$apt_dir/sources.list.new" "$apt_dir/sources.list"
    apt_src update -qq
    touch "$apt_dir/updated"
  else
    rm -f "$apt_dir/sources.list.new"
  fi
}

src_version() { apt_cache_src showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n1; }
deb_version() { dpkg-query -W -f='${Version}' "$1"; }

# Unpacks source package $1 into $2 (once).
fetch_source() {
  local pkg="$1" dest="$2"
  [ -d "$dest" ] && return 0
  local tmp="$dest.tmp"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  (cd "$tmp" && apt_src source -qq "$pkg=${versions[$pkg]}" >/dev/null)
  local dir
  dir="$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  mv "$dir" "$dest"
  rm -rf "$tmp"
}

toolchain_file() {
  cat >"$1" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $target-gcc-posix)
set(CMAKE_CXX_COMPILER $target-g++-posix)
set(CMAKE_RC_COMPILER $target-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$target $tc)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
EOF
}

stamp() { [ -e "$tc/.done-$1" ]; }
done_stamp() { touch "$tc/.done-$1"; }
timed() {
  local what="$1" t0=$SECONDS
  shift
  "$@" || return 1
  echo "$what $((SECONDS - t0)) s at $jobs jobs" >>"$tc/build-times.txt"
  log "$what took $((SECONDS - t0)) s at $jobs jobs"
}

build_qtbase() {
  local src="$tc/src/qtbase" b="$tc/build/qtbase"
  fetch_source qt6-base "$src"
  rm -rf "$b"
  # Only what the programs use: Core, Gui, Widgets, Network, Test; the
  # Windows platform plugin of this version needs OpenGL (dynamic), and
  # Debian's source leaves out the tablet header.
  cmake -S "$src" -B "$b" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_opengl=ON -DFEATURE_opengl_dynamic=ON \
    -DFEATURE_sql=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_openssl=OFF -DFEATURE_sql_sqlite=OFF \
    -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_system_zlib=OFF \
    -DFEATURE_network=ON -DFEATURE_testlib=ON -DFEATURE_widgets=ON \
    -DFEATURE_pkg_config=OFF >"$tc/build/qtbase.configure.log" 2>&1 ||
    {
      tail -n 40 "$tc/build/qtbase.configure.log" >&2
      return 1
    }
  cmake --build "$b" -j "$jobs" >"$tc/build/qtbase.build.log" 2>&1 ||
    {
      tail -n 40 "$tc/build/qtbase.build.log" >&2
      return 1
    }
  cmake --install "$b" >/dev/null
}

build_qtserialport() {
  local src="$tc/src/qtserialport" b="$tc/build/qtserialport"
  fetch_source qt6-serialport "$src"
  rm -rf "$b"
  "$tc/bin/qt-cmake" -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF >"$tc/build/qtserialport.log" 2>&1 &&
    cmake --build "$b" -j "$jobs" >>"$tc/build/qtserialport.log" 2>&1 &&
    cmake --install "$b" >/dev/null || {
    tail -n 40 "$tc/build/qtserialport.log" >&2
    return 1
  }
}

build_openssl() {
  local src="$tc/src/openssl"
  fetch_source openssl "$src"
  (
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix=$target- --prefix="$tc" --libdir=lib \
      shared no-tests no-engine no-legacy >"$tc/build/openssl.log" 2>&1 &&
      make -j "$jobs" build_libs >>"$tc/build/openssl.log" 2>&1 &&
      make install_dev install_runtime_libs >>"$tc/build/openssl.log" 2>&1
  ) || {
    tail -n 40 "$tc/build/openssl.log" >&2
    return 1
  }
}

build_mosquitto() {
  local src="$tc/src/mosquitto" b="$tc/build/mosquitto"
  fetch_source mosquitto "$src"
  rm -rf "$b"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$tc" -DCMAKE_BUILD_TYPE=Release \
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF \
    -DWITH_CJSON=OFF -DWITH_TLS=ON -DWITH_THREADING=OFF -DWITH_SRV=OFF -DWITH_LIB_CPP=OFF \
    -DOPENSSL_ROOT_DIR="$tc" >"$tc/build/mosquitto.log" 2>&1 &&
    cmake --build "$b" -j "$jobs" >>"$tc/build/mosquitto.log" 2>&1 &&
    cmake --install "$b" >>"$tc/build/mosquitto.log" 2>&1 &&
    # Its install leaves the import library out.
    cp "$b/lib/libmosquitto.dll.a" "$tc/lib/" || {
    tail -n 40 "$tc/build/mosquitto.log" >&2
    return 1
  }
}

build_xlsxwriter() {
  local src="$tc/src/libxlsxwriter" b="$tc/build/libxlsxwriter"
  fetch_source libxlsxwriter "$src"
  # Under MinGW the library opens its files by their ANSI names: the patch
  # gives it the UTF-8 names (wide calls) it uses with Microsoft's compiler,
  # so that workbooks with Chinese names in folders like C:\Users\张三 work.
  if ! patch -d "$src" -p1 -R --dry-run -s <"$root/packaging/windows/libxlsxwriter-utf8-names.patch" >/dev/null 2>&1; then
    patch -d "$src" -p1 -s <"$root/packaging/windows/libxlsxwriter-utf8-names.patch"
  fi
  rm -rf "$b"
  cmake -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$tc" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF >"$tc/build/libxlsxwriter.log" 2>&1 &&
    cmake --build "$b" -j "$jobs" >>"$tc/build/libxlsxwriter.log" 2>&1 &&
    cmake --install "$b" >>"$tc/build/libxlsxwriter.log" 2>&1 || {
    tail -n 40 "$tc/build/libxlsxwriter.log" >&2
    return 1
  }
}

build_microhttpd() {
  local src="$tc/src/libmicrohttpd" b="$tc/build/libmicrohttpd"
  fetch_source libmicrohttpd "$src"
  rm -rf "$b"
  mkdir -p "$b"
  (
    cd "$b"
    "$src/configure" --host=$target --prefix="$tc" --disable-https --without-gnutls \
      --disable-doc --disable-examples --disable-curl --enable-static=no \
      CC=$target-gcc-posix >"$tc/build/libmicrohttpd.log" 2>&1 &&
      make -j "$jobs" -C src/microhttpd >>"$tc/build/libmicrohttpd.log" 2>&1 &&
      make -C src/microhttpd install >>"$tc/build/libmicrohttpd.log" 2>&1 &&
      make install-pkgconfigDATA >>"$tc/build/libmicrohttpd.log" 2>&1 &&
      make -C src/include install >>"$tc/build/libmicrohttpd.log" 2>&1
  ) || {
    tail -n 40 "$tc/build/libmicrohttpd.log" >&2
    return 1
  }
}

build_gtest() {
  local b="$tc/build/googletest"
  rm -rf "$b"
  cmake -S /usr/src/googletest -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" \
    -DCMAKE_INSTALL_PREFIX="$tc" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON \
    -Dgtest_disable_pthreads=OFF >"$tc/build/googletest.log" 2>&1 &&
    cmake --build "$b" -j "$jobs" >>"$tc/build/googletest.log" 2>&1 &&
    cmake --install "$b" >>"$tc/build/googletest.log" 2>&1 || {
    tail -n 40 "$tc/build/googletest.log" >&2
    return 1
  }
}

# The licence texts that go with the DLLs: each source package's copyright
# file, and the compiler runtime's.
collect_licences() {
  local d="$tc/licences" p
  mkdir -p "$d"
  for p in qtbase qtserialport openssl mosquitto libxlsxwriter libmicrohttpd; do
    cp "$tc/src/$p/debian/copyright" "$d/$p.txt"
  done
  cp /usr/share/doc/gcc-mingw-w64-base/copyright "$d/gcc-runtime.txt" 2>/dev/null ||
    cp /usr/share/doc/g++-mingw-w64-x86-64-posix/copyright "$d/gcc-runtime.txt"
  cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$d/mingw-w64.txt"
  cp /usr/share/doc/libz-mingw-w64/copyright "$d/zlib.txt" 2>/dev/null ||
    cp /usr/share/doc/libz-mingw-w64-dev/copyright "$d/zlib.txt"
}

declare -A versions
recipe=1
toolchain() {
  install_host_packages
  mkdir -p "$cache_root"
  setup_apt_src
  local p
  for p in qt6-base qt6-serialport openssl mosquitto libxlsxwriter libmicrohttpd; do
    versions[$p]="$(src_version "$p")"
    if [ -z "${versions[$p]}" ]; then
      echo "windows.sh: the source package $p is not in the archive" >&2
      exit 1
    fi
  done
  # The key: every source's version, the compiler's, and the recipe's
  # number, raised whenever a change to the recipes changes what they make.
  local key
  key="$(
    {
      for p in "${!versions[@]}"; do echo "$p ${versions[$p]}"; done | sort
      echo "gcc $(deb_version g++-mingw-w64-x86-64-posix)"
      echo "googletest $(deb_version googletest)"
      echo "zlib $(deb_version libz-mingw-w64-dev)"
      echo "recipe $recipe"
    } | sha256sum | cut -c1-12
  )"
  tc="$cache_root/windows-$key"
  mkdir -p "$tc/src" "$tc/build"
  toolchain_file "$tc/toolchain.cmake"
  # Each part is built once; a part whose recipe changed has a new name
  # here, and only it is built again.
  local parts=(qtbase:build_qtbase qtserialport:build_qtserialport openssl:build_openssl
    mosquitto:build_mosquitto libxlsxwriter-utf8-shared:build_xlsxwriter
    libmicrohttpd:build_microhttpd googletest:build_gtest)
  local part t0=$SECONDS built=0
  if [ "$mode" = ci ]; then
    mode=test
    for part in "${parts[@]}"; do
      stamp "${part%%:*}" && continue
      if [ "$(nproc)" -lt 4 ]; then
        echo "windows.sh: the Windows tests are skipped: their toolchain is not built yet in $tc,"
        echo "windows.sh: and building it on $(nproc) cores takes about 20 minutes (docs/developing.md)"
        exit 0
      fi
      break
    done
  fi
  for part in "${parts[@]}"; do
    stamp "${part%%:*}" && continue
    [ $built = 1 ] || log "building the Windows toolchain in $tc (once per version set)"
    built=1
    timed "${part%%:*}" "${part#*:}" || exit 1
    done_stamp "${part%%:*}"
  done
  [ $built = 1 ] || return 0
  collect_licences
  rm -rf "$tc/build"
  mkdir -p "$tc/build"
  log "the toolchain took $((SECONDS - t0)) s"
}

toolchain
[ "$mode" = toolchain ] && exit 0

# The icon maker runs at build time, so it is built for this machine; so is
# the simulator, which plays the modules on COM1 in the tests.
host_icon_maker() {
  local targets=(quorvel-make-icons)
  [ "$mode" = test ] && targets+=(quorvel-sim)
  local host="$build/host"
  if [ ! -f "$host/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$host" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=Release >"$host.log" 2>&1 || {
      tail -n 20 "$host.log" >&2
      exit 1
    }
  fi
  cmake --build "$host" -j "$jobs" --target "${targets[@]}" >>"$host.log" 2>&1 || {
    tail -n 20 "$host.log" >&2
    exit 1
  }
}

# The project, cross-compiled. The tests that run under Wine are built
# only for --test.
configure_project() {
  local tests=OFF
  [ "$mode" = test ] && tests=ON
  mkdir -p "$build"
  PKG_CONFIG_LIBDIR="$tc/lib/pkgconfig" PKG_CONFIG_PATH="" \
    cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" -DCMAKE_PREFIX_PATH="$tc" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WINDOWS_RUNTIME="$tc" \
    -DQUORVEL_HOST_ICON_MAKER="$build/host/packaging/quorvel-make-icons" \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_WINDOWS_TESTS=$tests -DQUORVEL_BUILD_BENCH=OFF \
    -DQUORVEL_WERROR="${QUORVEL_WERROR:-OFF}" >"$build/configure.log" 2>&1 || {
    tail -n 40 "$build/configure.log" >&2
    exit 1
  }
}

package() {
  (cd "$build" && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null) || {
    echo "windows.sh: cpack failed; see $build/_CPack_Packages" >&2
    exit 1
  }
  log "made $build/quorvel-$version-windows-x64.zip and $build/quorvel-$version-windows-x64-setup.exe"
}

# The build as the zip lays it out, with the test programs beside it.
stage() {
  rm -rf "$build/stage"
  cmake --install "$build" --prefix "$build/stage" >/dev/null
  if [ "$mode" = test ]; then
    cmake --install "$build" --prefix "$build/stage" --component tests >/dev/null
    cp "$tc/bin/Qt6Test.dll" "$build/stage/"
  fi
}

# --- Wine -------------------------------------------------------------
# Every Wine process runs in a mount namespace of its own in which the
# machine's serial devices are /dev/null, and with the preload shim
# (testing/wineshim.c), which refuses them too and answers a pseudo-
# terminal's modem-line queries as an idle UART would. Wine's COM1 is the
# link $wine/com1, pointed at a terminal of ours; COM2..COM256 are blank, so
# that Wine gives no other port a device. The prefix is a scratch one.
wine="$build/wine"
export WINEPREFIX="$wine/prefix" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="

wine_rig() {
  mkdir -p "$wine"
  gcc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$wine/wineshim.so" "$root/testing/wineshim.c" -ldl
  {
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    printf '"COM1"="%s"\r\n' "$wine/com1"
    for n in $(seq 2 256); do printf '"COM%d"=""\r\n' "$n"; done
  } >"$wine/ports.reg"
  [ -e "$wine/com1" ] || ln -sfn /dev/null "$wine/com1"
}

# What in_wine runs first inside the namespace: the devices hidden, the
# server in a session of its own (a Ctrl+C meant for a program must not
# reach it), the prefix made, the ports set before any program runs.
in_wine_inner='
set -e
for d in /dev/ttyS* /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/serial/by-id/*; do
  if [ -e "$d" ]; then mount --bind /dev/null "$d"; fi
done
export LD_PRELOAD="$QUORVEL_WINE_SHIM"
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  wine wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w || true
fi
setsid wineserver -p10 </dev/null >/dev/null 2>&1
wine regedit /S "$QUORVEL_WINE_PORTS" </dev/null >/dev/null 2>&1
wineserver -k || true
wineserver -w || true
setsid wineserver -p10 </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
wineserver -k || true
exit $status
'

# A path of this machine as Wine's Z: drive names it.
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# Runs "$@" inside that namespace.
in_wine() {
  local ports unshare=(unshare -m --propagation private)
  ports="$(winpath "$wine/ports.reg")"
  [ "$(id -u)" -eq 0 ] || unshare=(unshare -r -m --propagation private)
  QUORVEL_WINE_SHIM="$wine/wineshim.so" QUORVEL_WINE_PORTS="$ports" \
    "${unshare[@]}" bash -c "$in_wine_inner" in-wine "$@"
}

passed=0
failed=0
# QUORVEL_WINE_TESTS="name ..." runs only those (the names it prints).
run_one() {
  local name="$1" t1=$SECONDS rc=0
  shift
  if [ -n "${QUORVEL_WINE_TESTS:-}" ] && [[ " $QUORVEL_WINE_TESTS " != *" $name "* ]]; then
    return 0
  fi
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    passed=$((passed + 1))
    echo "windows test $name: passed ($((SECONDS - t1)) s)"
  else
    failed=$((failed + 1))
    echo "windows test $name: FAILED (exit $rc); the end of its output:"
    tail -n 40 "$logs/$name.log"
  fi
}

# The workbook that recovery wrote under Wine, read back by openpyxl: the
# header and the 25 readings the killed process had journalled.
check_recovered() {
  /usr/bin/python3 -c '
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
rows = list(ws.iter_rows(values_only=True))
assert rows[0][:5] == ("序号", "时间", "电压", "电流", "功率"), rows[0]
assert len(rows) == 26, len(rows)
assert [r[0] for r in rows[1:]] == list(range(1, 26)), [r[0] for r in rows]
print("recovered workbook: header and", len(rows) - 1, "readings")
' "$1"
}

check_logger_version() {
  local out
  out="$(in_wine timeout 60 wine "$build/stage/quorvel-log.exe" --version </dev/null | tr -d '\r')"
  echo "$out"
  [ "$out" = "quorvel-log $version" ]
}

# The window under Wine on an X server of its own: it opens with its title,
# and a close (WM_CLOSE, as the title bar's button sends) writes the port
# settings back as CR LF lines into the folder it was started in.
window_script='
set -e
stage="$1" dir="$2"
cd "$dir"
printf "3\n9600\n" >com.txt
timeout 120 wine "$stage/quorvel.exe" </dev/null >window.out 2>&1 &
window=""
for i in $(seq 1 600); do
  window=$(xdotool search --name "^Quorvel +Skerrow$" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the window did not open"; exit 1; }
echo "opened: $(xdotool getwindowname "$window")"
wine taskkill /im quorvel.exe </dev/null
for i in $(seq 1 300); do
  xdotool search --name "^Quorvel +Skerrow$" >/dev/null 2>&1 || break
  sleep 0.1
done
! xdotool search --name "^Quorvel +Skerrow$" >/dev/null 2>&1 || { echo "the window did not close"; exit 1; }
# The process itself does not always end under Wine once its window has
# gone; what it had to do on closing is done by then.
wine taskkill /f /im quorvel.exe </dev/null >/dev/null 2>&1 || true
od -c com.txt
[ "$(od -An -c com.txt | tr -s " " | tr -d "\n")" = " 3 \r \n 9 6 0 0 \r \n" ]
'

check_window() {
  local dir="$logs/window"
  mkdir -p "$dir"
  with_xvfb in_wine bash -c "$window_script" window "$build/stage" "$dir"
}

# The simulator of this machine on a terminal of its own, with its request
# log, and Wine's COM1 pointed at that terminal (the only device COM1 ever
# names). sim_stop points COM1 back at nothing.
sim_start() {
  local name="$1" i
  shift
  "$build/host/tools/quorvel-sim" "$@" --log-requests "$logs/$name.requests" \
    >"$logs/$name.sim" 2>"$logs/$name.sim.err" &
  sim_pid=$!
  for i in $(seq 1 100); do
    [ -s "$logs/$name.sim" ] && break
    sleep 0.1
  done
  sim_tty="$(head -n 1 "$logs/$name.sim")"
  case "$sim_tty" in
    /dev/pts/*) ;;
    *)
      echo "the simulator gave no terminal: $(cat "$logs/$name.sim.err")"
      return 1
      ;;
  esac
  ln -sfn "$sim_tty" "$wine/com1"
}

sim_stop() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  ln -sfn /dev/null "$wine/com1"
}

sim_args() { /usr/bin/python3 "$root/testing/windows/check_polling.py" sim-args "$@"; }

# quorvel-log.exe polls three modules through COM1 and prints each reading
# as a JSON line, every 1.2 s, so that the line lies idle for longer than
# its wait for a byte (1 s) between cycles; then Ctrl+C. Wine turns SIGINT into the console's
# CTRL_C_EVENT, which reaches the logger's console control handler as a
# Ctrl+C in its console window does on Windows. It saves every workbook
# and ends with status 0.
logger_script='
set -e
stage="$1" out="$2" winout="$3"
wine "$stage/quorvel-log.exe" --port COM1 --address 1-3 --interval 1200ms --out "$winout" \
  --print jsonl \
  </dev/null >"$out/readings.jsonl" 2>"$out/events.txt" &
logger=$!
readings() { grep -c "^{" "$out/readings.jsonl" || true; }
# Four readings of each module, within a minute.
for i in $(seq 1 600); do
  [ "$(readings)" -ge 12 ] && break
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
if [ "$(readings)" -lt 12 ]; then
  echo "$(readings) readings within a minute"
  kill -KILL "$logger" 2>/dev/null || true
  cat "$out/events.txt"
  exit 1
fi
kill -INT "$logger"
for i in $(seq 1 300); do
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$logger" 2>/dev/null; then
  echo "the logger did not stop within 30 s of Ctrl+C"
  kill -KILL "$logger"
  exit 1
fi
status=0
wait "$logger" || status=$?
cat "$out/events.txt"
[ $status -eq 0 ] || { echo "the logger ended with status $status"; exit 1; }
'

check_logger_polling() {
  local out="$logs/logger" rc=0 args
  rm -rf "$out"
  mkdir -p "$out"
  read -r -a args <<<"$(sim_args 1 2 3)"
  sim_start logger "${args[@]}" || return 1
  in_wine bash -c "$logger_script" logger "$build/stage" "$out" "$(winpath "$out")" || rc=$?
  sim_stop
  [ $rc -eq 0 ] || return $rc
  /usr/bin/python3 "$root/testing/windows/check_polling.py" logger "$out" "$logs/logger.requests"
}

# The adapter unplugged under quorvel-log.exe: the simulator ends, the
# logger says the port is lost in the words it uses on Linux, and Ctrl+C
# still saves every reading it took.
unplug_script='
set -e
stage="$1" out="$2" winout="$3" sim="$4"
wine "$stage/quorvel-log.exe" --port COM1 --address 1 --out "$winout" --print jsonl \
  </dev/null >"$out/readings.jsonl" 2>"$out/events.txt" &
logger=$!
for i in $(seq 1 600); do
  [ "$(grep -c "^{" "$out/readings.jsonl" || true)" -ge 3 ] && break
  sleep 0.1
done
kill "$sim"
for i in $(seq 1 300); do
  grep -q "port lost: COM1 (COM1): " "$out/events.txt" && break
  sleep 0.1
done
kill -INT "$logger"
for i in $(seq 1 300); do
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$logger" 2>/dev/null && { echo "the logger did not stop within 30 s of Ctrl+C"; exit 1; }
status=0
wait "$logger" || status=$?
cat "$out/events.txt"
[ $status -eq 0 ] || { echo "the logger ended with status $status"; exit 1; }
grep -q "port lost: COM1 (COM1): " "$out/events.txt" || { echo "no word of the lost port"; exit 1; }
'

check_logger_unplugged() {
  local out="$logs/unplugged" rc=0 args
  rm -rf "$out"
  mkdir -p "$out"
  read -r -a args <<<"$(sim_args 1)"
  sim_start unplugged "${args[@]}" || return 1
  in_wine bash -c "$unplug_script" unplugged "$build/stage" "$out" "$(winpath "$out")" \
    "$sim_pid" || rc=$?
  sim_stop
  [ $rc -eq 0 ] || return $rc
  /usr/bin/python3 "$root/testing/windows/check_polling.py" unplugged "$out"
}

# quorvel-log.exe publishing over TLS to a broker on this machine's loopback
# whose certificate comes from a CA the test makes, in three runs: with
# --mqtt-ca (readings arrive); without it and with the CA not among the
# system's (the logger says the certificate could not be verified and goes
# on recording); without it and with the CA in the prefix's ROOT store
# (readings arrive, also to a broker that asks for the client's
# certificate; but a certificate of that CA for another name is refused). A reading has arrived when mosquitto_sub, verifying
# the broker with the same CA, receives one under the run's own prefix (the
# broker keeps nothing between runs of the test; each run has its prefix),
# always on the first listener, which asks for no client certificate.
tls_script='
set -e
stage="$1" out="$2" winout="$3" port="$4" ca="$5" name="$6" want="$7" subport="$8"
shift 8
mosquitto_sub -h 127.0.0.1 -p "$subport" --cafile "$ca" -t "tls-$name/#" -v \
  >"$out/received.txt" 2>"$out/sub.err" &
sub=$!
wine "$stage/quorvel-log.exe" --port COM1 --address 1 --interval 500ms --out "$winout" \
  --print jsonl --mqtt "mqtts://127.0.0.1:$port" --mqtt-prefix "tls-$name" \
  --mqtt-spool "$winout\\spool" "$@" </dev/null >"$out/readings.jsonl" 2>"$out/events.txt" &
logger=$!
refused="the broker'"'"'s certificate could not be verified against the system'"'"'s CA store"
reached() {
  case "$want" in
    published) grep -q "voltage" "$out/received.txt" ;;
    refused) grep -q "$refused" "$out/events.txt" &&
      [ "$(grep -c "^{" "$out/readings.jsonl" || true)" -ge 3 ] ;;
  esac
}
for i in $(seq 1 900); do
  reached && break
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
ok=0
reached || ok=1
kill -INT "$logger" 2>/dev/null || true
for i in $(seq 1 300); do
  kill -0 "$logger" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$logger" 2>/dev/null && { echo "the logger did not stop within 30 s of Ctrl+C"; ok=1; }
status=0
wait "$logger" || status=$?
kill "$sub" 2>/dev/null || true
wait "$sub" 2>/dev/null || true
cat "$out/events.txt"
echo "received:"
head -n 5 "$out/received.txt"
[ $ok -eq 0 ] || { echo "not $want within 90 s"; exit 1; }
[ $status -eq 0 ] || { echo "the logger ended with status $status"; exit 1; }
if [ "$want" = published ]; then
  ! grep -q "could not be verified" "$out/events.txt" || { echo "a refusal told"; exit 1; }
fi
'

# A CA, and certificates signed by it for 127.0.0.1, for another name and
# for a client, made with openssl.
make_test_ca() {
  local d="$1"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$d/server.ext"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvel Windows test CA" \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$d/server.key" \
      -out "$d/server.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
      -CAcreateserial -days 2 -extfile "$d/server.ext" -out "$d/server.crt" 2>/dev/null &&
    printf 'subjectAltName=DNS:elsewhere.invalid\n' >"$d/other.ext" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=elsewhere.invalid" -keyout "$d/other.key" \
      -out "$d/other.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/other.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
      -CAcreateserial -days 2 -extfile "$d/other.ext" -out "$d/other.crt" 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=bench-client" -keyout "$d/client.key" \
      -out "$d/client.csr" 2>/dev/null &&
    openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" \
      -CAcreateserial -days 2 -out "$d/client.crt" 2>/dev/null
}

check_logger_tls() {
  local dir="$logs/tls" rc=0 args port other mutual broker i p
  sim_pid=""
  rm -rf "$dir"
  mkdir -p "$dir"
  make_test_ca "$dir" || { echo "openssl could not make the test CA"; return 1; }
  read -r port other mutual <<<"$(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s:
    x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')"
  {
    echo "listener $port 127.0.0.1"
    echo "allow_anonymous true"
    echo "cafile $dir/ca.pem"
    echo "certfile $dir/server.crt"
    echo "keyfile $dir/server.key"
    echo "listener $other 127.0.0.1"
    echo "certfile $dir/other.crt"
    echo "keyfile $dir/other.key"
    echo "listener $mutual 127.0.0.1"
    echo "cafile $dir/ca.pem"
    echo "certfile $dir/server.crt"
    echo "keyfile $dir/server.key"
    echo "require_certificate true"
    echo "log_dest stderr"
    [ "$(id -u)" -ne 0 ] || echo "user root"
  } >"$dir/broker.conf"
  mosquitto -c "$dir/broker.conf" >"$dir/broker.log" 2>&1 &
  broker=$!
  listening() {
    /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1)' \
      "$1" 2>/dev/null
  }
  for p in "$port" "$other" "$mutual"; do
    for i in $(seq 1 100); do
      listening "$p" && break
      kill -0 "$broker" 2>/dev/null || break
      sleep 0.1
    done
    listening "$p" || { echo "the broker does not listen on $p: $(cat "$dir/broker.log")"; rc=1; }
  done
  read -r -a args <<<"$(sim_args 1)"
  [ $rc -ne 0 ] || sim_start tls "${args[@]}" || rc=1
  tls_run() {
    local name="$1" at="$2"
    shift 2
    mkdir -p "$dir/$name"
    echo "--- $name"
    in_wine bash -c "$tls_script" tls "$build/stage" "$dir/$name" "$(winpath "$dir/$name")" \
      "$at" "$dir/ca.pem" "$name" "$1" "$port" "${@:2}" &&
      /usr/bin/python3 "$root/testing/windows/check_polling.py" unplugged "$dir/$name"
  }
  [ $rc -ne 0 ] || tls_run with-ca "$port" published --mqtt-ca "$(winpath "$dir/ca.pem")" || rc=1
  [ $rc -ne 0 ] || tls_run not-in-store "$port" refused || rc=1
  if [ $rc -eq 0 ]; then
    in_wine wine "$build/stage/addroot.exe" add "$(winpath "$dir/ca.pem")" || rc=1
    [ $rc -ne 0 ] || tls_run in-store "$port" published || rc=1
    [ $rc -ne 0 ] || tls_run other-name "$other" refused || rc=1
    [ $rc -ne 0 ] || tls_run client-cert "$mutual" published \
      --mqtt-cert "$(winpath "$dir/client.crt")" --mqtt-key "$(winpath "$dir/client.key")" || rc=1
    in_wine wine "$build/stage/addroot.exe" remove "$(winpath "$dir/ca.pem")" || rc=1
  fi
  [ -z "${sim_pid:-}" ] || sim_stop
  kill "$broker" 2>/dev/null || true
  wait "$broker" 2>/dev/null || true
  return $rc
}

# The window (the test host: the real window with its hooks) on COM1 under
# Xvfb: it opens the port, polls, shows module 1's readings and records
# them; closed by WM_CLOSE it saves the workbook and writes com.txt as CR
# LF. No message box may come up.
polling_window_script='
set -e
stage="$1" dir="$2" books="$3" requests="$4"
cd "$dir"
printf "1\n9600\n" >com.txt
QUORVEL_TEST_APPPATH="$books" QUORVEL_TEST_MESSAGES=1 QUORVEL_TEST_AUTOSTART=1 \
  QUORVEL_TEST_SHOWN=1 wine "$stage/quorvel-testhost.exe" </dev/null >window.out 2>window.err &
host=$!
started() { grep -q "^autostart: recording" window.out && grep -q "^shown: 11.000V" window.out; }
for i in $(seq 1 600); do
  started && break
  kill -0 "$host" 2>/dev/null || break
  sleep 0.1
done
if ! started; then
  echo "the window did not record module 1 within a minute:"
  cat window.out
  kill -KILL "$host" 2>/dev/null || true
  exit 1
fi
# Eight polls in all, as the simulator heard them, and no message box.
for i in $(seq 1 300); do
  [ "$(wc -l <"$requests")" -ge 8 ] && break
  sleep 0.1
done
if grep "^message:" window.out; then
  echo "a message box came up while polling:"
  cat window.out
  exit 1
fi
wine taskkill /im quorvel-testhost.exe </dev/null
closed() {
  ls "$dir/books/"*.xlsx >/dev/null 2>&1 && ! xdotool search --name "^Quorvel +Skerrow$" >/dev/null 2>&1
}
for i in $(seq 1 300); do
  closed && break
  sleep 0.1
done
# As with the window alone, the process does not always end under Wine once
# its window has gone; what it had to do on closing is done by then.
wine taskkill /f /im quorvel-testhost.exe </dev/null >/dev/null 2>&1 || true
cat window.out
closed || { echo "the window did not close with its workbook saved"; exit 1; }
if grep "^message:" window.out; then
  echo "a message box came up as the window closed"
  exit 1
fi
[ "$(od -An -c com.txt | tr -s " " | tr -d "\n")" = " 1 \r \n 9 6 0 0 \r \n" ]
'

# An X server of its own for the window under Wine; runs "$@" with DISPLAY
# set to it.
with_xvfb() {
  local display rc=0 i
  Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$logs/xvfb.display" 2>"$logs/xvfb.log" &
  local xvfb=$!
  for i in $(seq 1 100); do
    [ -s "$logs/xvfb.display" ] && break
    sleep 0.1
  done
  display=":$(head -n 1 "$logs/xvfb.display")"
  DISPLAY="$display" "$@" || rc=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  return $rc
}

check_window_polling() {
  local dir="$logs/window-polling" rc=0 args
  rm -rf "$dir"
  mkdir -p "$dir/books"
  read -r -a args <<<"$(sim_args 1)"
  sim_start window "${args[@]}" || return 1
  with_xvfb in_wine bash -c "$polling_window_script" window "$build/stage" "$dir" \
    "$(winpath "$dir/books")" "$logs/window.requests" || rc=$?
  sim_stop
  [ $rc -eq 0 ] || return $rc
  /usr/bin/python3 "$root/testing/windows/check_polling.py" window "$dir/books" \
    "$logs/window.requests" "$dir/window.out"
}

# The installer, silent, into the scratch prefix: the programs land in
# Program Files\Quorvel with the Start menu entry "Quorvel", and the
# uninstaller takes them away again.
install_script='
set -e
setup="$1"
pf="$WINEPREFIX/drive_c/Program Files/Quorvel"
# The installer returns once its work is done; its files are checked then.
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quorvel"
timeout 120 wine "$setup" /S </dev/null
for f in quorvel.exe quorvel-log.exe Qt6Core.dll platforms/qwindows.dll licences/qtbase.txt Uninstall.exe; do
  [ -f "$pf/$f" ] || { echo "not installed: $f"; exit 1; }
done
[ -f "$menu/Quorvel.lnk" ] || { echo "no Start menu entry Quorvel"; ls -R "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu" || true; exit 1; }
echo "installed: $(ls "$pf" | wc -l) entries, Start menu entry Quorvel"
timeout 120 wine "$pf/Uninstall.exe" /S </dev/null
# The uninstaller runs a copy of itself, which does the work.
for i in $(seq 1 300); do
  [ ! -e "$pf/quorvel.exe" ] && [ ! -e "$menu/Quorvel.lnk" ] && break
  sleep 0.1
done
[ ! -e "$pf/quorvel.exe" ] || { echo "the uninstaller left quorvel.exe"; exit 1; }
[ ! -e "$menu/Quorvel.lnk" ] || { echo "the uninstaller left the Start menu entry"; exit 1; }
echo "uninstalled"
'

check_installer() {
  in_wine bash -c "$install_script" install "$build/quorvel-$version-windows-x64-setup.exe"
}

# The suites, each with a deadline.
run_tests() {
  local t0=$SECONDS t
  logs="$build/test-logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  for t in protocol_modbus_test app_settingsfile_test recording_windows_test; do
    run_one "$t" in_wine env QUORVEL_KEEP_WORKBOOK="$(winpath "$logs/recovered.xlsx")" \
      timeout 300 wine "$build/stage/$t.exe"
  done
  # Qt Test prints to a file under Wine, not to a console it lacks.
  run_one recording_format_test in_wine timeout 300 wine "$build/stage/recording_format_test.exe" \
    -o "$(winpath "$logs/format.txt"),txt"
  [ ! -f "$logs/format.txt" ] || cat "$logs/format.txt" >>"$logs/recording_format_test.log"
  run_one recovered_workbook check_recovered "$logs/recovered.xlsx"
  run_one logger_version check_logger_version
  run_one window_settings check_window
  run_one window_polling check_window_polling
  run_one logger_polling check_logger_polling
  run_one logger_unplugged check_logger_unplugged
  run_one logger_tls check_logger_tls
  run_one installer check_installer
  echo "$passed passed, $failed failed"
  echo "windows tests took $((SECONDS - t0)) s"
  [ $failed -eq 0 ]
}

version="$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"

if [ "$mode" = wine ]; then
  if [ -z "${QUORVEL_WINE_COM1:-}" ]; then
    echo "windows.sh: set QUORVEL_WINE_COM1 to the terminal that COM1 is to be (quorvel-sim prints one)" >&2
    exit 2
  fi
  [ -x "$build/stage/quorvel.exe" ] || {
    echo "windows.sh: no build in $build yet: run 'bash scripts/windows.sh' first" >&2
    exit 1
  }
  case "$(readlink -f "$QUORVEL_WINE_COM1")" in
    /dev/pts/*) ;;
    *)
      echo "windows.sh: $QUORVEL_WINE_COM1 is not a pseudo-terminal; only terminals of our own are opened" >&2
      exit 2
      ;;
  esac
  wine_rig
  ln -sfn "$(readlink -f "$QUORVEL_WINE_COM1")" "$wine/com1"
  program="$1"
  shift
  case "$program" in *.exe) ;; *) program="$program.exe" ;; esac
  in_wine wine "$build/stage/$program" "$@"
  exit $?
fi

mkdir -p "$build"
host_icon_maker
configure_project
cmake --build "$build" -j "$jobs"
stage
case "$mode" in
  package) package ;;
  test)
    package
    wine_rig
    run_tests
    ;;
esac
