#!/usr/bin/env bash
# Runs inside the container that systemd_test.sh boots, as a unit of its
# systemd (PID 1): installs the package with apt, runs quorvel-log@bench1 on a
# simulated bus made here, and takes it through what a service meets: ready
# and its status, the watchdog, a crash, a stop, an upgrade, a removal and a
# purge. Every wait has a deadline. What it sees goes to /results/log; the
# recordings are copied to /results/books for the host to read back.
# Usage: systemd_inner.sh DEB UPGRADE-DEB UPGRADE-VERSION
set -uo pipefail
exec >>/results/log 2>&1

deb=$1 upgrade=$2 upgrade_version=$3
unit=quorvel-log@bench1.service
books=/var/lib/quorvel/bench1
out=/srv/quorvel/bench1 # the folder the configuration names
export DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0

fail() {
    echo "FAIL: $*"
    echo "--- systemctl status $unit"
    systemctl status --no-pager -l "$unit" || true
    echo "--- journal of $unit"
    journalctl --no-pager -o short-monotonic -u "$unit" | tail -n 60
    journalctl --no-pager -o short-monotonic >/results/journal.txt
    exit 1
}
step() { echo "== $* ($SECONDS s)"; }
wait_until() { # SECONDS WHAT COMMAND...
    local seconds=$1 deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@"; do
        [ $SECONDS -lt $deadline ] || fail "timed out after $seconds s waiting for $what"
        sleep 0.1
    done
}
prop() { systemctl show -P "$1" "$unit"; }
main_pid() { prop MainPID; }
restarts() { prop NRestarts; }
running_as_new() { # OLD-PID: running again, under another process
    local pid
    pid=$(main_pid)
    [ "$(prop ActiveState)" = active ] && [ "$(prop SubState)" = running ] &&
        [ "$pid" != 0 ] && [ "$pid" != "$1" ]
}
journaled() { # bytes in the workbooks' journals: each reading adds a row
    find "$out" -name '.*.journal' -printf '%s\n' | awk '{n += $1} END {print n + 0}'
}
more_readings() { # BYTES: the journals have grown past BYTES
    [ "$(journaled)" -gt "$1" ]
}
status_is() { prop StatusText | grep -qE "$1"; }
journal_has() { # PATTERN [SINCE-CURSOR-FILE]: a line of the unit's journal matches
    journalctl --no-pager -o cat -u "$unit" | grep -qE "$1"
}

# --- the package -----------------------------------------------------------------
step "apt-get install $deb"
apt-get install -y -q "$deb" >/results/apt.log 2>&1 ||
    { cat /results/apt.log; fail "apt-get install of the package"; }
id quorvel-log | grep -q '(dialout)' || fail "the package made no user quorvel-log in dialout"

# --- a simulated bus of three modules, the third silent, on a pseudo-terminal
# of this container's own /dev/pts; the terminal gets an adapter's owner and
# mode, as udev gives them to a USB adapter
step "the simulated bus"
systemd-run -q --unit=quorvel-sim -p StandardOutput=file:/run/sim.out -p StandardError=journal \
    quorvel-sim --address 1-3 --silent 3 || fail "systemd-run quorvel-sim"
wait_until 10 "the simulator's terminal" test -s /run/sim.out
pts=$(head -n 1 /run/sim.out)
[[ $pts == /dev/pts/* ]] || fail "the simulator printed '$pts', not a terminal"
chgrp dialout "$pts" && chmod 660 "$pts" || fail "cannot give $pts to dialout"

mkdir -p /etc/quorvel "$out"
chown quorvel-log: "$out"
cat >/etc/quorvel/log-bench1.conf <<EOF
port $pts
address 1-3
interval 200ms
out $out
EOF
# The test's drop-in: the output folder the configuration names, the terminal
# by its path (beside the unit's char-pts), a watchdog and restart short
# enough for a test; and a probe that runs in the service's own sandbox before
# the logger starts and says where it can write and what it can open.
mkdir -p "/etc/systemd/system/$unit.d"
cat >"/etc/systemd/system/$unit.d/test.conf" <<EOF
[Service]
ReadWritePaths=$out
DeviceAllow=$pts rw
WatchdogSec=4s
RestartSec=1s
ExecStartPre=-/bin/sh -c 'for d in $books $out /etc /etc/quorvel /usr /var/lib /srv /root /home /run; do if touch "\$\$d/.probe" 2>/dev/null; then rm -f "\$\$d/.probe"; echo "probe: writes \$\$d"; else echo "probe: cannot write \$\$d"; fi; done; if (exec 3<>$pts) 2>/dev/null; then echo "probe: opens $pts"; else echo "probe: cannot open $pts"; fi'
EOF
systemctl daemon-reload

# --- ready, its status and its journal --------------------------------------------
step "systemctl enable --now $unit"
# Type=notify: start returns once the logger said READY=1 (its port open).
timeout 30 systemctl enable --now "$unit" || fail "$unit did not start"
[ "$(prop ActiveState)/$(prop SubState)" = active/running ] ||
    fail "$unit is $(prop ActiveState)/$(prop SubState) after start"
systemctl is-enabled -q "$unit" || fail "$unit is not enabled"
wait_until 20 "STATUS= of two modules answering" status_is '^2 of 3 modules answering, cycle [0-9]+ ms'
echo "status: $(prop StatusText)"
wait_until 20 "readings in the journals" more_readings 0
wait_until 20 "module 3 lost, in the journal" journal_has 'lost'
# Priorities as journald took them from the lines' <N> prefixes.
journalctl --no-pager -o json -u "$unit" --output-fields=PRIORITY,MESSAGE >/results/journal.json
journalctl --no-pager -u "$unit" -p warning -o cat | grep -q 'lost' ||
    fail "the loss of module 3 is not in journalctl -p warning"
journalctl --no-pager -u "$unit" -p notice -o cat | grep -q ' start: ' ||
    fail "the start line is not a notice"
! journalctl --no-pager -u "$unit" -p warning -o cat | grep -q ' start: ' ||
    fail "the start line has the priority of a warning"

# --- the sandbox, as the probe found it ----------------------------------------------
step "the sandbox"
probe=$(journalctl --no-pager -o cat -u "$unit" | grep '^probe: ')
echo "$probe"
for d in "$books" "$out"; do
    grep -qx "probe: writes $d" <<<"$probe" || fail "the service cannot write $d"
done
for d in /etc /etc/quorvel /usr /var/lib /srv /root /home /run; do
    grep -qx "probe: cannot write $d" <<<"$probe" || fail "the service can write $d"
done
grep -qx "probe: opens $pts" <<<"$probe" || fail "the service cannot open its terminal"
[ "$(find "$out" -name '.*.journal' -printf '%u\n' | sort -u)" = quorvel-log ] ||
    fail "the journals in $out are not quorvel-log's: $(ls -la "$out")"

# --- the watchdog: a stopped logger is killed and started again -------------------
step "the watchdog"
before=$(restarts) pid=$(main_pid) n=$(journaled)
kill -STOP "$pid"
# WatchdogSec=4s, RestartSec=1s, and the time the killed one takes to go.
stopped_at=$SECONDS
wait_until 15 "systemd to restart the stopped logger" running_as_new "$pid"
echo "watchdog: restarted within $((SECONDS - stopped_at)) s of the stop"
[ "$(restarts)" -gt "$before" ] || fail "NRestarts did not grow after the watchdog"
journalctl --no-pager -o cat -u "$unit" | grep -qi 'watchdog timeout' ||
    fail "systemd does not say that the watchdog fired"
echo "restarted after the watchdog: $(main_pid), $n bytes journaled before"
# The workbooks the killed one left are recovered at this start.
wait_until 20 "the recovery of the killed logger's workbooks" journal_has ' recovered '
# "recovered PATH (N readings)": the host checks each workbook holds its N.
journalctl --no-pager -o cat -u "$unit" | grep -oE ' recovered .*\([0-9]+ readings\)$' >/results/recovered.txt

# --- a crash: Restart= starts it again -------------------------------------------------
step "a crash"
before=$(restarts) pid=$(main_pid)
wait_until 20 "readings after the restart" more_readings "$(journaled)"
kill -KILL "$pid"
wait_until 20 "systemd to restart the killed logger" running_as_new "$pid"
[ "$(restarts)" -gt "$before" ] || fail "NRestarts did not grow after SIGKILL"

# --- stop: every workbook saved, exit 0 ---------------------------------------------------
step "systemctl stop"
wait_until 20 "readings before the stop" more_readings "$(journaled)"
timeout 60 systemctl stop "$unit" || fail "systemctl stop"
[ "$(prop Result)" = success ] || fail "stopped with Result=$(prop Result)"
[ "$(prop ExecMainStatus)" = 0 ] || fail "the logger exited with $(prop ExecMainStatus)"
left=$(find "$out" -name '.*.journal')
[ -z "$left" ] || fail "journals left after the stop: $left"

# --- upgrade: running instances get the new program --------------------------------------
step "upgrade to $upgrade_version"
timeout 30 systemctl start "$unit" || fail "start before the upgrade"
pid=$(main_pid)
apt-get install -y -q "$upgrade" >>/results/apt.log 2>&1 ||
    { tail -n 20 /results/apt.log; fail "apt-get install of the upgrade"; }
[ "$(dpkg-query -W -f='${Version}' quorvel)" = "$upgrade_version" ] || fail "the upgrade is not installed"
wait_until 30 "the upgrade to restart $unit" running_as_new "$pid"

# --- remove: stopped, recordings kept; purge: disabled -----------------------------------
step "apt-get remove"
wait_until 20 "readings before the removal" more_readings "$(journaled)"
apt-get remove -y -q quorvel >>/results/apt.log 2>&1 || fail "apt-get remove"
[ "$(prop ActiveState)" != active ] || fail "$unit still runs after the removal"
[ "$(prop ExecMainStatus)" = 0 ] || fail "the removal's stop ended the logger with $(prop ExecMainStatus)"
[ -z "$(find "$out" -name '.*.journal')" ] || fail "journals left after the removal's stop"
[ -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "the removal disabled $unit"
[ "$(readlink /etc/systemd/system/quorvel-log@.service)" = /dev/null ] ||
    fail "the removal did not mask the template"
ls "$out"/*.xlsx >/dev/null 2>&1 || fail "the removal took the recordings"
step "apt-get purge"
apt-get purge -y -q quorvel >>/results/apt.log 2>&1 || fail "apt-get purge"
[ ! -L /etc/systemd/system/multi-user.target.wants/$unit ] || fail "the purge left $unit enabled"
[ ! -L /etc/systemd/system/quorvel-log@.service ] || fail "the purge left the template masked"
ls "$out"/*.xlsx >/dev/null 2>&1 || fail "the purge took the recordings"
getent passwd quorvel-log >/dev/null || fail "the purge removed the user"

mkdir -p /results/books
cp "$out"/*.xlsx /results/books/ || fail "copying the workbooks out"
step "done"
echo "PASS"
