#!/usr/bin/env bash
# Builds the Debian package from this build tree, checks what it holds and
# declares, unpacks it into a fresh root and starts the unpacked program.
# Usage: deb_test.sh VERSION   (QUORVEL_BUILD_DIR names the build tree)
set -euo pipefail

version=${1:?version}
build=${QUORVEL_BUILD_DIR:?}
arch=$(dpkg --print-architecture)
app_id=example.skerrow.Quorvel
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# --- build the package -----------------------------------------------------
if ! (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
deb=$work/out/quorvel_${version}_${arch}.deb
[ -f "$deb" ] || fail "expected $deb, cpack made: $(ls "$work/out")"

# --- control fields ----------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Every clause as "alt | alt", one per line, blanks trimmed.
clauses=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//')
dep_names=$(tr '|' '\n' <<<"$clauses" | sed 's/^ *//; s/[ (:].*//' | sort -u)
for need in libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6 'libxlsxwriter[0-9]*' \
    fonts-noto-cjk; do
    grep -qx "$need" <<<"$dep_names" || fail "Depends lacks $need"
done

# --- file list: exactly the program, the simulator and the desktop files --
expected=$(
    cat <<EOF
./usr/bin/quorvel
./usr/bin/quorvel-sim
./usr/share/applications/$app_id.desktop
./usr/share/icons/hicolor/128x128/apps/quorvel.png
./usr/share/icons/hicolor/16x16/apps/quorvel.png
./usr/share/icons/hicolor/256x256/apps/quorvel.png
./usr/share/icons/hicolor/32x32/apps/quorvel.png
./usr/share/icons/hicolor/48x48/apps/quorvel.png
./usr/share/icons/hicolor/64x64/apps/quorvel.png
./usr/share/metainfo/$app_id.metainfo.xml
EOF
)
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | LC_ALL=C sort)
if [ "$files" != "$(LC_ALL=C sort <<<"$expected")" ]; then
    diff <(LC_ALL=C sort <<<"$expected") <(echo "$files") >&2 || true
    fail "file list differs (< expected, > in package)"
fi
awk '$1 !~ /^d/ && $2 != "root/root" {exit 1}' <<<"$listing" || fail "files not owned by root"
for b in quorvel quorvel-sim; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$b\$" <<<"$listing" || fail "$b is not executable"
done

# --- unpack into a fresh root -------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"

# Each Depends clause must be met by an installed package (any alternative).
satisfied() { # "name (op version)"
    local name op ver have
    name=$(sed 's/^ *//; s/[ (:].*//' <<<"$1")
    have=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name" 2>/dev/null) || return 1
    [ "${have%% *}" = installed ] || return 1
    if [[ $1 =~ \(([<>=]+)\ *([^\)]+)\) ]]; then
        op=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
        case $op in
        '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;;
        *) return 1 ;;
        esac
        dpkg --compare-versions "${have#* }" "$op" "$ver" || return 1
    fi
}
while IFS= read -r clause; do
    ok=
    IFS='|' read -ra alts <<<"$clause"
    for alt in "${alts[@]}"; do
        satisfied "$alt" && ok=1 && break
    done
    [ -n "$ok" ] || fail "dependency not resolvable here: $clause"
done <<<"$clauses"

# Every library the binaries link directly belongs to a declared package.
for b in quorvel quorvel-sim; do
    exe=$root/usr/bin/$b
    ! ldd "$exe" | grep -q 'not found' || fail "$b: $(ldd "$exe" | grep 'not found')"
    for lib in $(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}'); do
        path=$(ldd "$exe" | awk -v l="$lib" '$1 == l {print $3}')
        owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null) ||
            fail "$b: no package owns $lib ($path)"
        owner=${owner%%:*}
        grep -qx "$owner" <<<"$dep_names" || fail "$b links $lib of $owner, not declared"
    done
done

# --- desktop entry, metainfo, icons -----------------------------------------
desktop=$root/usr/share/applications/$app_id.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "appstreamcli validate"
grep -qx 'Exec=quorvel' "$desktop" || fail "Exec"
grep -qx 'Icon=quorvel' "$desktop" || fail "Icon"
grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" \
    "$root/usr/share/metainfo/$app_id.metainfo.xml" || fail "launchable"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "metainfo release is not $version"
for s in 16 32 48 64 128 256; do
    file -b "$root/usr/share/icons/hicolor/${s}x$s/apps/quorvel.png" |
        grep -q "^PNG image data, $s x $s," || fail "icon ${s}x$s"
done

# --- the unpacked programs start --------------------------------------------
"$root/usr/bin/quorvel-sim" --help >"$work/sim-help.txt" || fail "quorvel-sim --help"
[ -s "$work/sim-help.txt" ] || fail "quorvel-sim --help printed nothing"

# A first start as a new user: empty home, no settings file.
home=$work/home run=$work/run
mkdir -p "$home" "$run"
(cd "$run" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work" \
    QT_QPA_PLATFORM=offscreen "$root/usr/bin/quorvel") >"$work/app.log" 2>&1 &
pid=$!

# The window is up once the main thread waits in its event loop.
alive() { kill -0 "$pid" 2>/dev/null; }
deadline=$((SECONDS + 20))
until grep -q poll "/proc/$pid/wchan" 2>/dev/null; do
    alive || { cat "$work/app.log" >&2; fail "quorvel ended at start-up"; }
    [ $SECONDS -lt $deadline ] || fail "quorvel never reached its event loop"
    sleep 0.05
done
# ... and it stays up.
for _ in $(seq 20); do
    alive || { cat "$work/app.log" >&2; fail "quorvel ended while its window was up"; }
    sleep 0.05
done

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { cat "$work/app.log" >&2; fail "quorvel exited with $status on SIGTERM"; }
# Closing the normal way writes the settings file into the working folder.
[ -f "$run/com.txt" ] || fail "closing did not write com.txt"
echo "package $(basename "$deb") checked"
