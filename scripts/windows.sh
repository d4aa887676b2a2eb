#!/usr/bin/env bash
# The Windows build, made on Debian alone.
#
#   bash scripts/windows.sh                 the toolchain (once), then the zip
#                                           and the installer in build-windows/
#   bash scripts/windows.sh --toolchain     the toolchain only
#   bash scripts/windows.sh --test          the build, then its tests under Wine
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
  echo "Usage: $0 [--toolchain | --test | --wine PROGRAM [ARGS...]]" >&2
  exit 2
}

mode=package
case "${1:-}" in
  "") ;;
  --toolchain) mode=toolchain ;;
  --test) mode=test ;;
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
  wine64 nsis cmake ninja-build make perl pkg-config dpkg-dev zip
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev googletest
  xvfb xauth python3-openpyxl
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
  if stamp all; then
    return 0
  fi
  log "building the Windows toolchain in $tc (once per version set)"
  local t0=$SECONDS
  stamp qtbase || { timed qtbase build_qtbase || exit 1; done_stamp qtbase; }
  stamp qtserialport || { timed qtserialport build_qtserialport || exit 1; done_stamp qtserialport; }
  stamp openssl || { timed openssl build_openssl || exit 1; done_stamp openssl; }
  stamp mosquitto || { timed mosquitto build_mosquitto || exit 1; done_stamp mosquitto; }
  stamp libxlsxwriter || { timed libxlsxwriter build_xlsxwriter || exit 1; done_stamp libxlsxwriter; }
  stamp libmicrohttpd || { timed libmicrohttpd build_microhttpd || exit 1; done_stamp libmicrohttpd; }
  stamp googletest || { timed googletest build_gtest || exit 1; done_stamp googletest; }
  collect_licences
  rm -rf "$tc/build"
  mkdir -p "$tc/build"
  done_stamp all
  log "the toolchain took $((SECONDS - t0)) s"
}

toolchain
[ "$mode" = toolchain ] && exit 0

# The icon maker runs at build time, so it is built for this machine.
host_icon_maker() {
  local host="$build/host"
  if [ ! -f "$host/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$host" -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=Release >"$host.log" 2>&1 || {
      tail -n 20 "$host.log" >&2
      exit 1
    }
  fi
  cmake --build "$host" -j "$jobs" --target quorvel-make-icons >>"$host.log" 2>&1 || {
    tail -n 20 "$host.log" >&2
    exit 1
  }
}

# The project, cross-compiled. The tests that run under Wine are built
# only for --test.
configure_project() {
  local tests=OFF
  [ "$mode" = test ] && tests=ON
  PKG_CONFIG_LIBDIR="$tc/lib/pkgconfig" PKG_CONFIG_PATH="" \
    cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" -DCMAKE_PREFIX_PATH="$tc" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUORVEL_WINDOWS_RUNTIME="$tc" \
    -DQUORVEL_HOST_ICON_MAKER="$build/host/packaging/quorvel-make-icons" \
    -DQUORVEL_BUILD_TESTS=$tests -DQUORVEL_BUILD_BENCH=OFF \
    -DQUORVEL_WERROR="${QUORVEL_WERROR:-OFF}" >"$build.configure.log" 2>&1 || {
    tail -n 40 "$build.configure.log" >&2
    exit 1
  }
}

package() {
  local version
  version="$(sed -n 's/^project(quorvel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
  (cd "$build" && cpack -G ZIP >/dev/null && cpack -G NSIS >/dev/null) || {
    echo "windows.sh: cpack failed; see $build/_CPack_Packages" >&2
    exit 1
  }
  log "made $build/quorvel-$version-windows-x64.zip and $build/quorvel-$version-windows-x64-setup.exe"
}

mkdir -p "$build"
host_icon_maker
configure_project
cmake --build "$build" -j "$jobs"
case "$mode" in
  package) package ;;
esac
