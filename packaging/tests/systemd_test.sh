#!/usr/bin/env bash
# The package under a live systemd: builds the .deb from this build tree and
# one of a higher version, boots systemd in systemd-nspawn on an ephemeral
# copy of a Debian root of its own (testing/nspawnroot.sh: debootstrap, kept
# in a cache), with no network but its own loopback, and runs
# systemd_inner.sh there as a unit. Then reads back the workbooks it made.
# Never boots systemd in a namespace of this host: its boot would empty the
# host's /tmp and its udev would act on the host's devices.
# Usage: systemd_test.sh VERSION   (QUORVEL_BUILD_DIR names the build tree)
# Exits 77 (skipped) where it cannot run: not root, or no systemd-nspawn.
set -euo pipefail

version=${1:?version}
build=${QUORVEL_BUILD_DIR:?}
source_dir=${QUORVEL_SOURCE_DIR:?}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
arch=$(dpkg --print-architecture)
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
if [ "$(id -u)" -ne 0 ]; then
    # CI runs as root, and there the service must be proven, not skipped.
    [ "${CI:-}" != "true" ] || fail "CI must run this test as root (systemd-nspawn, debootstrap)"
    echo "SKIP: systemd-nspawn and debootstrap need root"
    exit 77
fi
for tool in systemd-nspawn debootstrap; do
    command -v "$tool" >/dev/null ||
        fail "$tool missing: run scripts/install-deps.sh --tests"
done
work=$(mktemp -d /var/tmp/quorvel-systemd.XXXXXX)
trap 'rm -rf "$work"' EXIT
start=$SECONDS

# --- the package, and the same again with a higher version ------------------------
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
deb=$work/out/quorvel_${version}_${arch}.deb
[ -f "$deb" ] || fail "expected $deb"
upgrade_version=$version+1
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$work/repack/DEBIAN/control"
mkdir -p "$work/pkgs"
dpkg-deb -b --root-owner-group "$work/repack" "$work/pkgs/quorvel_${upgrade_version}_$arch.deb" \
    >/dev/null
cp "$deb" "$work/pkgs/"

# --- the root: systemd, and what the package depends on, so that apt installs
# it with nothing to fetch. Of each choice the last alternative, unless
# systemd (always there) is one of them.
depends=$(dpkg-deb -f "$deb" Depends)
packages=(dbus)
while IFS= read -r clause; do
    names=$(tr '|' '\n' <<<"$clause" | sed 's/^ *//; s/[ (:].*//')
    grep -qx systemd <<<"$names" && continue
    packages+=("$(tail -n 1 <<<"$names")")
done < <(tr ',' '\n' <<<"$depends")
root=$(bash "$source_dir/testing/nspawnroot.sh" "${packages[@]}") || fail "no container root"
echo "container root $root ($((SECONDS - start)) s so far)"

# --- boot it -----------------------------------------------------------------------
mkdir -p "$work/results" "$work/units"
cat >"$work/units/quorvel-systemd-test.service" <<EOF
[Unit]
Description=The package under systemd
[Service]
Type=oneshot
ExecStart=/bin/bash /test/systemd_inner.sh /pkgs/$(basename "$deb") /pkgs/quorvel_${upgrade_version}_$arch.deb $upgrade_version
# The container's exit status is the test's.
ExecStopPost=/bin/sh -c 'systemctl exit "\${EXIT_STATUS:-99}"'
EOF
# --register=no: this host runs no systemd-machined; --private-network: the
# container has a loopback of its own and nothing else.
status=0
timeout -k 20 300 systemd-nspawn --quiet --ephemeral --register=no --keep-unit \
    --private-network --directory="$root" --console=pipe \
    --bind="$work/results:/results" --bind-ro="$here:/test" --bind-ro="$work/pkgs:/pkgs" \
    --bind-ro="$work/units/quorvel-systemd-test.service:/etc/systemd/system/quorvel-systemd-test.service" \
    --boot systemd.wants=quorvel-systemd-test.service \
    </dev/null >"$work/nspawn.log" 2>&1 || status=$?
cat "$work/results/log" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
    # The whole journal and apt's output, kept for a look later.
    keep=$build/Testing/Temporary/packaging_systemd
    rm -rf "$keep" && mkdir -p "$keep" && cp -r "$work/results/." "$keep/" &&
        echo "the container's journal and logs: $keep" >&2
    grep -v 'we can.t allow that' "$work/nspawn.log" >&2 || true
    [ "$status" -ne 124 ] || fail "the container did not finish within 300 s"
    fail "the container's test ended with $status"
fi
grep -qx PASS "$work/results/log" || fail "the container's test did not say PASS"

# --- the recordings, as the service left them: every workbook opens, and each
# holds its module's readings in order, none twice ------------------------------
books=("$work"/results/books/*.xlsx)
[ -f "${books[0]}" ] || fail "no workbooks came out of the container"
/usr/bin/python3 - "$work/results/recovered.txt" "${books[@]}" <<'PY' || fail "the workbooks"
import os, re, sys, openpyxl
readings, modules = {}, set()
for path in sys.argv[2:]:
    rows = list(openpyxl.load_workbook(path).worksheets[0].iter_rows(values_only=True))
    assert rows[0][:3] == ("序号", "时间", "电压"), (path, rows[0])
    serials = [r[0] for r in rows[1:]]
    assert serials == list(range(1, len(serials) + 1)), (path, serials[:10])
    assert serials, path + ": no readings"
    readings[os.path.basename(path)] = len(serials)
    modules.add(re.search(r"_地址(\d+)", path).group(1))
assert modules == {"1", "2"}, modules  # module 3 is silent: no workbook
# What the watchdog's victim had journaled is in its workbook, every row.
recovered = re.findall(r"recovered (.*) \((\d+) readings\)", open(sys.argv[1]).read())
assert recovered, "nothing was recovered after the watchdog"
for path, n in recovered:
    assert readings.get(os.path.basename(path)) == int(n), (path, n, readings)
print(f"{len(readings)} workbooks, {sum(readings.values())} readings, "
      f"{len(recovered)} recovered whole")
PY
echo "the package under systemd checked in $((SECONDS - start)) s"
