#!/usr/bin/env bash
# Builds the Debian package from this build tree, checks what it holds and
# declares, unpacks it into a fresh root and starts the unpacked program: once
# on the offscreen platform, and once as a normal user under Xvfb, where it
# polls the unpacked simulator and saves a recording to the documents folder.
# Usage: deb_test.sh VERSION   (QUORVEL_BUILD_DIR names the build tree)
set -euo pipefail

version=${1:?version}
build=${QUORVEL_BUILD_DIR:?}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
arch=$(dpkg --print-architecture)
app_id=example.skerrow.Quorvel
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
on_fail= # a function that explains a failure, once there is more to say
fail() {
    echo "FAIL: $*" >&2
    if [ -n "$on_fail" ]; then
        local explain=$on_fail
        on_fail=
        "$explain" >&2 || true
    fi
    exit 1
}
# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out waiting for $what"
        sleep 0.05
    done
}

# --- build the package -----------------------------------------------------
# Under a umask that would leave every folder and file private: the modes in
# the package must come from the build.
if ! (cd "$work" && umask 077 && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") \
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
# quorvel-log publishes with libmosquitto.
grep -qx 'libmosquitto1' <<<"$dep_names" || fail "Depends lacks libmosquitto1"
# ... serves its page on libmicrohttpd ...
grep -qx 'libmicrohttpd12' <<<"$dep_names" || fail "Depends lacks libmicrohttpd12"
# ... and tells systemd how it is through libsystemd.
grep -qx 'libsystemd0' <<<"$dep_names" || fail "Depends lacks libsystemd0"

# --- file list: exactly the program, the simulator and the desktop files --
expected=$(
    cat <<EOF
./usr/bin/quorvel
./usr/bin/quorvel-log
./usr/bin/quorvel-sim
./usr/lib/systemd/system/quorvel-log@.service
./usr/lib/sysusers.d/quorvel-log.conf
./usr/share/applications/$app_id.desktop
./usr/share/bash-completion/completions/quorvel-log
./usr/share/bash-completion/completions/quorvel-sim
./usr/share/doc/quorvel/changelog.gz
./usr/share/doc/quorvel/copyright
./usr/share/doc/quorvel/log-example.conf
./usr/share/icons/hicolor/128x128/apps/quorvel.png
./usr/share/icons/hicolor/16x16/apps/quorvel.png
./usr/share/icons/hicolor/256x256/apps/quorvel.png
./usr/share/icons/hicolor/32x32/apps/quorvel.png
./usr/share/icons/hicolor/48x48/apps/quorvel.png
./usr/share/icons/hicolor/64x64/apps/quorvel.png
./usr/share/man/man1/quorvel-log.1.gz
./usr/share/man/man1/quorvel-sim.1.gz
./usr/share/man/man1/quorvel.1.gz
./usr/share/metainfo/$app_id.metainfo.xml
EOF
)
# The machine interfaces the manual pages point to, once they are written.
[ ! -f "${QUORVEL_SOURCE_DIR:?}/docs/interface.md" ] ||
    expected+=$'\n./usr/share/doc/quorvel/interface.md'
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | LC_ALL=C sort)
if [ "$files" != "$(LC_ALL=C sort <<<"$expected")" ]; then
    diff <(LC_ALL=C sort <<<"$expected") <(echo "$files") >&2 || true
    fail "file list differs (< expected, > in package)"
fi
awk '$1 !~ /^d/ && $2 != "root/root" {exit 1}' <<<"$listing" || fail "files not owned by root"
for b in quorvel quorvel-log quorvel-sim; do
    grep -q "^-rwxr-xr-x .* \./usr/bin/$b\$" <<<"$listing" || fail "$b is not executable"
done

# Folders and programs 755, everything else 644, as dh_fixperms leaves them.
awk '($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
     ($1 ~ /^-/ && $6 ~ /^\.\/usr\/bin\// && $1 != "-rwxr-xr-x") ||
     ($1 ~ /^-/ && $6 !~ /^\.\/usr\/bin\// && $1 != "-rw-r--r--") {print; bad = 1}
     END {exit bad}' <<<"$listing" >&2 || fail "modes in the package are not the build's"

# --- what Debian asks of a package --------------------------------------------
# Every tag lintian has, down to the pedantic ones and the experimental,
# informational ones: hardening flags, stray sections, modes. None is left
# that a maintainer would fix, so any tag fails.
lintian -I -E --pedantic "$deb" >"$work/lintian.txt" 2>"$work/lintian.err" || true
if grep -E '^[EWIPX]: ' "$work/lintian.txt" >&2; then
    fail "lintian -I -E --pedantic reports tags"
fi
# As root lintian says so on stderr; anything else there means it did not run.
! grep -v 'root privileges' "$work/lintian.err" >&2 || fail "lintian did not run cleanly"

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

# The README's list of what the package depends on is the package's own:
# every Depends name but the compiler's runtime (libc6, libgcc-s1,
# libstdc++6), each as `name` on a line of its own list.
readme_deps=$(sed -n '/^<!-- depends -->$/,/^<!-- \/depends -->$/p' "${QUORVEL_SOURCE_DIR:?}/README.md" |
    grep -oE '`[a-z0-9][a-z0-9.+-]*`' | tr -d '`' | sort -u)
[ -n "$readme_deps" ] || fail "README.md has no list of what the package depends on"
want_deps=$(grep -vxE 'libc6|libgcc-s1|libstdc\+\+6' <<<"$dep_names" | sort -u)
if [ "$readme_deps" != "$want_deps" ]; then
    diff <(echo "$want_deps") <(echo "$readme_deps") >&2 || true
    fail "README.md's list of dependencies differs from Depends (< package, > README)"
fi

# Every library the binaries link directly belongs to a declared package.
for b in quorvel quorvel-log quorvel-sim; do
    exe=$root/usr/bin/$b
    ! ldd "$exe" | grep -q 'not found' || fail "$b: $(ldd "$exe" | grep 'not found')"
    for lib in $(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}'); do
        path=$(ldd "$exe" | awk -v l="$lib" '$1 == l {print $3}')
        # The dynamic loader has no "=>" in ldd's list (a thread_local pulls
        # it in as NEEDED): its line starts with its own path.
        [ -n "$path" ] || path=$(ldd "$exe" | awk -v l="/$lib" 'index($1, l) {print $1}')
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

# --- the bus logger and its service ------------------------------------------
# Headless: nothing of the window's toolkit.
! objdump -p "$root/usr/bin/quorvel-log" | grep -Eq 'NEEDED +libQt6(Gui|Widgets)' ||
    fail "quorvel-log links Qt Gui or Widgets"
# The list is taken whole first: grep -q leaving early would end tar with
# SIGPIPE, which pipefail reports as a missing script.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './postinst' <<<"$control" || fail "no postinst"
grep -qx 'u quorvel-log - "Quorvel bus logger" /var/lib/quorvel' \
    "$root/usr/lib/sysusers.d/quorvel-log.conf" || fail "sysusers entry"
grep -qx 'm quorvel-log dialout' "$root/usr/lib/sysusers.d/quorvel-log.conf" ||
    fail "the logger's user is not in dialout"
unit=$root/usr/lib/systemd/system/quorvel-log@.service
for line in 'User=quorvel-log' 'SupplementaryGroups=dialout' 'Restart=on-failure' \
    'NoNewPrivileges=yes' 'ProtectSystem=strict' 'StateDirectory=quorvel/%i' 'ProtectHome=yes' \
    'PrivateTmp=yes' 'DevicePolicy=closed' 'Type=notify' 'WatchdogSec=30s' \
    'AssertPathExists=/etc/quorvel/log-%i.conf' 'DeviceAllow=char-ttyUSB rw' \
    'After=modprobe@usbserial.service modprobe@cdc_acm.service'; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^ExecStart=/usr/bin/quorvel-log .*--config /etc/quorvel/log-%i.conf' "$unit" ||
    fail "the unit does not read /etc/quorvel/log-%i.conf"
# Verified as installed, but with the unpacked program, since the
# package is not installed here.
mkdir -p "$work/units"
sed "s|/usr/bin/quorvel-log|$root/usr/bin/quorvel-log|" "$unit" >"$work/units/quorvel-log@.service"
# The manual page it names is checked in the unpacked tree below, since
# man would look for it in the system's.
systemd-analyze verify --man=no "$work/units/quorvel-log@.service" || fail "systemd-analyze verify"
# Hardened: systemd's own figure for what the service may still do.
(cd "$work/units" && systemd-analyze security --offline=true --no-pager quorvel-log@.service) \
    >"$work/security.txt" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.txt")
[ -n "$exposure" ] || { cat "$work/security.txt" >&2; fail "systemd-analyze security gave no figure"; }
echo "exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || {
    grep '✗' "$work/security.txt" >&2
    fail "the unit's exposure is $exposure, above 2.0"
}

# --- the maintainer scripts, in a root of their own (DPKG_ROOT), where they
# do what dpkg would have them do on the system but touch no running systemd
sysroot=$work/sysroot
mkdir -p "$sysroot/etc/systemd/system/multi-user.target.wants" "$sysroot/usr/lib"
cp -a "$root/usr/lib/sysusers.d" "$sysroot/usr/lib/"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$work" ./postinst ./prerm ./postrm
wants=$sysroot/etc/systemd/system/multi-user.target.wants
ln -s /usr/lib/systemd/system/quorvel-log@.service "$wants/quorvel-log@bench1.service"
ln -s /usr/lib/systemd/system/other.service "$wants/other.service"
maint() { # SCRIPT ARGS...
    DPKG_ROOT=$sysroot DPKG_MAINTSCRIPT_PACKAGE=quorvel DPKG_MAINTSCRIPT_NAME=$1 \
        sh "$work/$@" >>"$work/maint.log" 2>&1 || { cat "$work/maint.log" >&2; fail "$1 $2 failed"; }
}
maint postinst configure
grep -q '^quorvel-log:x:[0-9]*:[0-9]*:Quorvel bus logger:/var/lib/quorvel:' "$sysroot/etc/passwd" ||
    fail "postinst did not create the user quorvel-log"
grep -q '^dialout:.*[:,]quorvel-log\(,\|$\)' "$sysroot/etc/group" ||
    fail "postinst did not put quorvel-log into dialout"
maint prerm remove
maint postrm remove
# Removed: the instance stays enabled, masked so it does not fail at boot.
[ -L "$wants/quorvel-log@bench1.service" ] || fail "remove disabled an instance"
[ "$(readlink "$sysroot/etc/systemd/system/quorvel-log@.service")" = /dev/null ] ||
    fail "remove did not mask the template"
maint postrm purge
[ ! -e "$wants/quorvel-log@bench1.service" ] && [ ! -L "$wants/quorvel-log@bench1.service" ] ||
    fail "purge left the instance enabled"
[ ! -L "$sysroot/etc/systemd/system/quorvel-log@.service" ] || fail "purge left the mask"
[ -L "$wants/other.service" ] || fail "purge disabled another package's unit"
# What stays after a purge, as the README says: the user and the recordings.
grep -q '^quorvel-log:' "$sysroot/etc/passwd" || fail "purge removed the user"

# The example configuration is read as it ships, on a simulated bus of two.
"$root/usr/bin/quorvel-sim" --address 1,2 >"$work/bus-sim.log" 2>&1 &
bus_sim=$!
pids+=("$bus_sim")
wait_until 10 "the simulated bus" test -s "$work/bus-sim.log"
bus_pts=$(head -n 1 "$work/bus-sim.log")
"$root/usr/bin/quorvel-log" --config "$root/usr/share/doc/quorvel/log-example.conf" \
    --port "$bus_pts" --interval 200ms --out "$work/bus" --print jsonl \
    >"$work/bus.jsonl" 2>"$work/bus.log" &
logger=$!
pids+=("$logger")
readings() { [ "$(grep -c '"address":2' "$work/bus.jsonl")" -ge 2 ]; }
wait_until 20 "readings of both modules from the unpacked logger" readings
status=0
kill -TERM "$logger"
wait "$logger" || status=$?
[ "$status" -eq 0 ] || { cat "$work/bus.log" >&2; fail "quorvel-log exited with $status"; }
[ "$(find "$work/bus" -name '*_地址[12].xlsx' | wc -l)" -eq 2 ] || fail "two workbooks expected"
kill -TERM "$bus_sim"
wait "$bus_sim" || true

# --- a source install, staged with DESTDIR -------------------------------------
# The unit names the program where it went, and it and the sysusers file lie
# where systemd reads them: under /usr/local, or in /etc for another prefix.
for prefix in /usr/local /opt/quorvel; do
    stage=$work/stage$(tr / _ <<<"$prefix")
    DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "cmake --install --prefix $prefix"; }
    if [ "$prefix" = /usr/local ]; then
        units=/usr/local/lib/systemd/system sysusers=/usr/local/lib/sysusers.d
    else
        units=/etc/systemd/system sysusers=/etc/sysusers.d
    fi
    staged_unit=$stage$units/quorvel-log@.service
    [ -f "$staged_unit" ] || fail "no unit in $units for prefix $prefix: $(cd "$stage" && find . -name '*.service')"
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$staged_unit")
    [ "$exec_start" = "$prefix/bin/quorvel-log" ] ||
        fail "the unit for prefix $prefix starts '$exec_start'"
    [ -x "$stage$exec_start" ] || fail "$exec_start is not installed"
    [ -f "$stage$sysusers/quorvel-log.conf" ] || fail "no sysusers file in $sysusers for $prefix"
    grep -qF "systemd-sysusers $sysusers/quorvel-log.conf" "$work/install.log" ||
        fail "the staged install does not say how to create the user"
    # Found by name where systemd-sysusers looks in that root, and applied.
    mkdir -p "$stage/etc"
    systemd-sysusers --root="$stage" quorvel-log.conf >/dev/null 2>&1 &&
        grep -q '^quorvel-log:' "$stage/etc/passwd" || fail "the staged sysusers file creates no user"
done

# --- the unpacked programs start --------------------------------------------
for b in quorvel quorvel-log quorvel-sim; do
    got=$(env -i PATH=/usr/bin:/bin "$root/usr/bin/$b" --version) || fail "$b --version"
    [ "$got" = "$b $version" ] || fail "$b --version says '$got', not '$b $version'"
    # Debian's man, as a user would read the page; its warnings are faults.
    LC_ALL=C.UTF-8 man --warnings -l "$root/usr/share/man/man1/$b.1.gz" 2>&1 >/dev/null |
        (! grep .) || fail "man --warnings on the unpacked $b(1)"
done
top=$(zcat "$root/usr/share/doc/quorvel/changelog.gz" | head -n 1)
[[ $top == "quorvel ($version) "* ]] || fail "the changelog's latest entry is not $version: $top"
"$root/usr/bin/quorvel-log" --help >"$work/log-help.txt" || fail "quorvel-log --help"
# The interfaces document, named where the package put it.
grep -qF "HTTP): $root/usr/share/doc/quorvel/interface.md" "$work/log-help.txt" ||
    fail "quorvel-log --help does not name the installed interface.md: $(tail -n 1 "$work/log-help.txt")"
"$root/usr/bin/quorvel-sim" --help >"$work/sim-help.txt" || fail "quorvel-sim --help"
[ -s "$work/sim-help.txt" ] || fail "quorvel-sim --help printed nothing"

# A first start in a fresh home with no settings file.
home=$work/home run=$work/run
mkdir -p "$home" "$run"
(cd "$run" && exec env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$work" \
    QT_QPA_PLATFORM=offscreen "$root/usr/bin/quorvel") >"$work/app.log" 2>&1 &
pid=$!
pids+=("$pid")
up() { # the window is up once the main thread waits in its event loop
    kill -0 "$pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "quorvel ended early"; }
    grep -q poll "/proc/$pid/wchan" 2>/dev/null
}
wait_until 20 "the window on the offscreen platform" up
# ... and it stays up.
for _ in $(seq 20); do
    up || true
    sleep 0.05
done
stop_app() { # SIGTERM must close the window the normal way and exit with 0
    local status=0
    kill -TERM "$pid"
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || { cat "$work/app.log" >&2; fail "quorvel exited with $status on SIGTERM"; }
}
stop_app
[ -f "$run/com.txt" ] || fail "closing did not write com.txt"

# --- as a normal user on X11: polling, recording, and the save landing in
# the documents folder because the program's folder is not writable --------
command -v xdotool >/dev/null || fail "xdotool missing: run scripts/install-deps.sh --tests"
chmod 755 "$work"
user=nobody group=nogroup
uhome=$work/user urun=$work/user-run uxdg=$work/user-xdg
mkdir -p "$uhome" "$urun" "$uxdg"
printf '1\r\n9600\r\n' >"$urun/com.txt"
chown -R "$user:$group" "$uhome" "$urun" "$uxdg"
chmod 700 "$uxdg"
as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups env -i PATH=/usr/bin:/bin
    HOME="$uhome" XDG_CONFIG_HOME="$uhome/.config" XDG_RUNTIME_DIR="$uxdg")

"${as_user[@]}" "$root/usr/bin/quorvel-sim" --link COM1 --log-requests "$uhome/requests.log" \
    >"$work/sim.log" 2>&1 &
sim=$!
pids+=("$sim")
wait_until 10 "the simulator's COM1 link" test -L "$uhome/.config/quorvel/ports/COM1"

# A program killed while it had a port open leaves its lock file behind. A
# program run as root takes such a lock over; this one runs as a normal user,
# cannot remove root's file and would call the port already open. Terminal
# numbers are reused, so a lock on the simulator's one is stale unless its
# holder has that terminal open.
pts=$(readlink "$uhome/.config/quorvel/ports/COM1")
has_open() { # PID FILE
    local fd
    for fd in "/proc/$1/fd/"*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}
for dir in /var/lock /tmp; do
    lock=$dir/LCK..$(sed 's|^/dev/||; s|/|_|g' <<<"$pts")
    [ -f "$lock" ] || continue
    holder=
    read -r holder <"$lock" || true
    if [[ $holder =~ ^[0-9]+$ ]] && has_open "$holder" "$pts"; then
        fail "$pts is locked by process $holder, which has it open"
    fi
    echo "removing the stale lock $lock of process ${holder:-?} ($(sed -n 2p "$lock"))"
    rm -f "$lock"
done

Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 -dpi 96 5>"$work/display" \
    >"$work/xvfb.log" 2>&1 &
xvfb=$!
pids+=("$xvfb")
wait_until 10 "Xvfb" test -s "$work/display"
export DISPLAY=:$(head -n 1 "$work/display")

(cd "$urun" && exec "${as_user[@]}" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb "$root/usr/bin/quorvel") \
    >"$work/app.log" 2>&1 &
pid=$!
pids+=("$pid")
find_window() { # NAME-REGEX: sets win
    kill -0 "$pid" 2>/dev/null || { cat "$work/app.log" >&2; fail "quorvel ended early"; }
    win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$win" ]
}
requests() { wc -l 2>/dev/null <"$uhome/requests.log" || echo 0; }
# Window pixels, from the window's fixed layout. Read from what the X server
# shows, so they tell what a user would see.
pixels() { # X,Y...: "R G B" a line; fails if the window cannot be read
    xwd -silent -id "$main" 2>/dev/null | /usr/bin/python3 "$here/xwd_pixel.py" "$@" 2>/dev/null
}
indicator() { pixels 43,252; } # Shape1: 0 255 0 while the port is open
indicator_is() { [ "$(indicator)" = "$1" ]; }
painted() { # white background, the face of 打开串口, the indicator black
    local px
    mapfile -t px < <(pixels 4,4 75,252 43,252)
    [ "${px[0]:-}" = "255 255 255" ] && [ "${px[2]:-}" = "0 0 0" ] &&
        [ -n "${px[1]:-}" ] && [ "${px[1]}" != "0 0 0" ] && [ "${px[1]}" != "255 255 255" ]
}
shots=$build/Testing/Temporary/packaging_deb
rm -f "$shots"-*.png
shoot() { # WINDOW NAME: keeps a picture of the window for a look later
    mkdir -p "$(dirname "$shots")" &&
        xwd -silent -id "$1" 2>/dev/null | /usr/bin/python3 "$here/xwd_pixel.py" --png "$shots-$2.png" &&
        echo "picture of window $1: $shots-$2.png"
}
explain_x11() { # what the screen, the program and the simulator showed
    echo "--- the screen"
    local boxes w n=0 lock holder
    boxes=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null || true)
    [ -n "$boxes" ] || echo "no message box titled \"Quorvel\" is up"
    for w in $boxes; do
        echo "a message box titled \"Quorvel\" is up (window $w)"
        shoot "$w" box-$((n += 1)) || true
    done
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
        echo "visible window $w: \"$(xdotool getwindowname "$w" 2>/dev/null)\""
    done
    [ -z "$main" ] || shoot "$main" main || true
    echo "port indicator at (43,252): $(indicator || echo unreadable) (0 255 0 open, 0 0 0 closed)"
    echo "requests logged: $(requests)"
    if kill -0 "$pid" 2>/dev/null; then
        echo "quorvel (pid $pid) runs, waiting in: $(cat "/proc/$pid/wchan" 2>/dev/null)"
    else
        echo "quorvel (pid $pid) has ended"
    fi
    echo "the simulator's terminal: $pts"
    for lock in /var/lock/LCK..* /tmp/LCK..*; do
        [ -f "$lock" ] || continue
        read -r holder <"$lock" || true
        echo "serial lock $lock of process $holder ($(sed -n 2p "$lock")," \
            "$(kill -0 "$holder" 2>/dev/null && echo running || echo gone))"
    done
    echo "--- quorvel's output"
    cat "$work/app.log"
    echo "--- the simulator's output"
    cat "$work/sim.log"
}
main=
on_fail=explain_x11
wait_until 20 "the main window" find_window '^Quorvel +Skerrow$'
main=$win
wait_until 20 "the window to take input" up
# Input is taken once the window shows its controls; each click waits for
# what it does to show before the next one.
wait_until 20 "the window to be painted" painted
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; }
more_requests() { [ "$(requests)" -ge "$1" ]; }

click 103 252 # 打开串口
wait_until 10 "the port indicator to turn green" indicator_is "0 255 0"
click 436 168 # 采 集
wait_until 10 "the first poll request" more_requests 1
click 436 124 # 记 录
# Three more requests: at least two replies judged while recording.
wait_until 10 "polls while recording" more_requests $(($(requests) + 3))
click 436 168 # 停 止
click 436 124 # 保 存

saved() { compgen -G "$uhome/Documents/*.xlsx" >/dev/null; }
wait_until 10 "the workbook in the documents folder" saved
wait_until 10 "the message naming the folder" find_window '^Quorvel$'
box=$win
[ "$(ls "$root/usr/bin")" = "$(printf 'quorvel\nquorvel-log\nquorvel-sim')" ] ||
    fail "something was written into the program's folder"
/usr/bin/python3 - "$uhome"/Documents/*.xlsx <<'PY' || fail "recorded workbook"
import sys, openpyxl
rows = list(openpyxl.load_workbook(sys.argv[1]).worksheets[0].iter_rows(values_only=True))
assert rows[0] == ("序号", "时间", "电压", "电流", "功率"), rows[0]
assert len(rows) >= 3, rows
for n, row in enumerate(rows[1:], 1):
    assert row[0] == n and row[2:] == (12.345, 0.123, 1.234), row
PY

xdotool key --window "$box" Return 2>/dev/null || true
gone() { ! find_window '^Quorvel$'; }
wait_until 10 "the message to close" gone
stop_app
kill -TERM "$sim"
wait "$sim" || fail "quorvel-sim did not end cleanly"
kill -TERM "$xvfb"
wait "$xvfb" || true
echo "package $(basename "$deb") checked"
