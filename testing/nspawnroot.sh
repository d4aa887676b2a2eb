#!/usr/bin/env bash
# Prints the path of a Debian root for systemd-nspawn holding PACKAGE...
# (and systemd), made by debootstrap from the mirror and release apt uses
# here. Roots are kept in a cache folder, one per package set, so that only
# the first run on a machine pays for the download; each test boots an
# ephemeral copy (systemd-nspawn --ephemeral) and leaves the root as it was.
#
# Usage: nspawnroot.sh PACKAGE...
#   QUORVEL_NSPAWN_CACHE   the cache folder (default /var/cache/quorvel/nspawn)
# Progress goes to stderr; the root's path alone to stdout. Needs root.
set -euo pipefail

cache=${QUORVEL_NSPAWN_CACHE:-/var/cache/quorvel/nspawn}
[ "$(id -u)" -eq 0 ] || { echo "nspawnroot.sh: debootstrap needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || {
    echo "nspawnroot.sh: debootstrap missing: run scripts/install-deps.sh --tests" >&2
    exit 1
}

# The mirror and release apt reads here: deb822 sources first, then the
# one-line format.
mirror=
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    mirror=$(awk '
        /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
        /^URIs:/ && deb && $2 !~ /security/ { print $2; exit }' "$f")
    [ -z "$mirror" ] || break
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" && $0 !~ /security/ {
        for (i = 2; i <= NF; ++i) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "nspawnroot.sh: no Debian mirror in apt's sources" >&2; exit 1; }
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")

packages=$(printf '%s\n' systemd "$@" | sort -u | paste -sd, -)
# The key names everything the root is made of, this script included.
key=$( (echo "$suite $mirror $packages"; cat "${BASH_SOURCE[0]}") | sha256sum | cut -c1-16)
root=$cache/$suite-$key
mkdir -p "$cache"

# One builder at a time per root; a second waits and then finds it made.
exec 9>"$root.lock"
flock 9
if [ ! -f "$root/.complete" ]; then
    rm -rf "$root" "$root.new"
    echo "nspawnroot.sh: making $root ($packages) from $mirror, $suite" >&2
    start=$SECONDS
    if ! debootstrap --variant=minbase --include="$packages" "$suite" "$root.new" "$mirror" \
        >"$root.log" 2>&1; then
        tail -n 20 "$root.log" >&2
        rm -rf "$root.new"
        echo "nspawnroot.sh: debootstrap failed (log: $root.log)" >&2
        exit 1
    fi
    # Nothing is ever fetched inside: the container has no route out.
    rm -rf "$root.new/var/cache/apt/archives/"*.deb "$root.new/var/lib/apt/lists/"*_Packages
    echo "quorvel-test" >"$root.new/etc/hostname"
    touch "$root.new/.complete"
    mv "$root.new" "$root"
    echo "nspawnroot.sh: made in $((SECONDS - start)) s ($(du -sh "$root" | cut -f1))" >&2
fi
echo "$root"
