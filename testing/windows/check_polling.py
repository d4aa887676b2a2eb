"""Checks what a run of the Windows build against the simulator on COM1 left
behind, reading the workbooks back with openpyxl.

usage: check_polling.py sim-args N...            the simulator's options
       check_polling.py logger OUT REQUESTS      quorvel-log.exe, modules 1-3
       check_polling.py unplugged OUT            quorvel-log.exe, module 1
       check_polling.py window BOOKS REQUESTS SHOWN   the window, module 1

OUT holds the logger's workbooks, readings.jsonl (its --print jsonl) and
events.txt (its log); REQUESTS is the simulator's request log (arrival in
ms, then the address); SHOWN the window's "shown:" lines.
"""
import glob
import json
import os
import statistics
import sys

import openpyxl

# What the simulator is told to answer (quorvel-sim --values N:mV,uA,mW),
# as the readings come out: V, mA, W. Each module its own, so that a
# reading put under the wrong module shows.
VALUES = {1: (11.0, 0.1, 1.1), 2: (12.5, 0.25, 3.125), 3: (13.0, 0.3, 3.9)}


def sim_args(addresses):
    """The simulator's options that make modules `addresses` read VALUES."""
    args = ["--address", ",".join(str(a) for a in addresses)]
    for a in addresses:
        registers = (round(VALUES[a][0] * 1000), round(VALUES[a][1] * 1000),
                     round(VALUES[a][2] * 1000))
        args += ["--values", f"{a}:" + ",".join(str(r) for r in registers)]
    return args


def fail(text):
    print("FAILED: " + text)
    sys.exit(1)


def requests_by_address(path):
    times = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            address = int(fields[1]) if len(fields) > 1 else 1
            times.setdefault(address, []).append(float(fields[0]))
    return times


def check_cadence(times, address, interval_ms):
    """The polls of one module come every interval, as the median says."""
    t = times.get(address, [])
    if len(t) < 4:
        fail(f"module {address} was asked {len(t)} times")
    gaps = [b - a for a, b in zip(t, t[1:])]
    median = statistics.median(gaps)
    if not interval_ms * 0.9 <= median <= interval_ms * 1.1:
        fail(f"module {address}: polls {median:.1f} ms apart, not {interval_ms}")
    print(f"module {address}: {len(t)} polls, {median:.1f} ms apart (median)")


def workbook_rows(path):
    ws = openpyxl.load_workbook(path).worksheets[0]
    rows = list(ws.iter_rows(values_only=True))
    if rows[0][:5] != ("序号", "时间", "电压", "电流", "功率"):
        fail(f"{path}: header {rows[0]}")
    readings = rows[1:]
    if [r[0] for r in readings] != list(range(1, len(readings) + 1)):
        fail(f"{path}: serial numbers {[r[0] for r in readings]}")
    return readings


def same(a, b):
    return abs(a - b) < 1e-9


def check_values(where, got, address):
    want = VALUES[address]
    if not all(same(g, w) for g, w in zip(got, want)):
        fail(f"{where}: {got} for module {address}, which reads {want}")


def check_logger(out, requests):
    times = requests_by_address(requests)
    for address in VALUES:
        check_cadence(times, address, 1200)
    printed = check_books(out, VALUES)
    # COM1 is Windows' own port name there, not a link or a count.
    if "start: port COM1 (COM1) at 9600 baud, modules 1-3" not in events_of(out):
        fail("the start line:\n" + events_of(out).splitlines()[0])
    # Neither the port nor a module went missing on the way.
    trouble = [line for line in events_of(out).splitlines() if " lost" in line]
    if trouble:
        fail("the logger lost something:\n" + "\n".join(trouble))
    for address in VALUES:
        if len(printed[address]) < 3:
            fail(f"module {address}: {len(printed[address])} readings")


def events_of(out):
    with open(os.path.join(out, "events.txt"), encoding="utf-8") as f:
        return f.read()


def check_books(out, addresses):
    """Every reading printed is in its module's workbook, and nothing else;
    returns the printed readings by module."""
    printed = {}
    with open(os.path.join(out, "readings.jsonl"), encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            check_values("printed", (r["voltage_V"], r["current_mA"], r["power_W"]),
                         r["address"])
            printed.setdefault(r["address"], []).append(r)
    events = events_of(out)
    if "stop: every workbook saved" not in events:
        fail("the logger did not say every workbook was saved:\n" + events)
    for address in addresses:
        books = glob.glob(os.path.join(out, f"*_地址{address}.xlsx"))
        if len(books) != 1:
            fail(f"module {address}: workbooks {books}")
        readings = workbook_rows(books[0])
        lines = printed.get(address, [])
        if len(readings) != len(lines) or not lines:
            fail(f"module {address}: {len(readings)} rows, {len(lines)} readings printed")
        for row in readings:
            check_values(books[0], row[2:5], address)
        if os.path.basename(books[0]) != lines[0]["workbook"]:
            fail(f"module {address}: printed workbook {lines[0]['workbook']}")
        print(f"module {address}: {len(readings)} readings in {os.path.basename(books[0])}")
    return printed


def check_window(books, requests, shown):
    times = requests_by_address(requests)
    check_cadence(times, 1, 500)
    with open(shown, encoding="utf-8") as f:
        lines = [line.strip() for line in f if line.startswith("shown: ")]
    if "shown: 11.000V 0.100mA 1.100W" not in lines:
        fail(f"the window showed {lines}")
    # What a screen reader is told of each box once module 1 has answered:
    # its caption, a read-only text, and the text shown.
    with open(shown, encoding="utf-8") as f:
        told = [line.rstrip() for line in f if line.startswith("box: ")]
    for wanted in ["box: Send (read-only text): 01 03 00 00 00 05 85 C9",
                   "box: Receive (read-only text): 01 03 0A 2A F8 00 64 04 4C ",
                   "box: Message (read-only text): 通讯数据正常！"]:
        if not any(line.startswith(wanted) for line in told):
            fail(f"a screen reader is not told {wanted!r}: {told}")
    found = glob.glob(os.path.join(books, "*.xlsx"))
    if len(found) != 1:
        fail(f"workbooks {found}")
    readings = workbook_rows(found[0])
    # One row a reply; the request in flight at the close may go unanswered.
    if not len(times[1]) - 2 <= len(readings) <= len(times[1]):
        fail(f"{len(readings)} rows for {len(times[1])} requests")
    for row in readings:
        check_values(found[0], row[2:5], 1)
    print(f"the window: {len(readings)} readings in {os.path.basename(found[0])}")


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "sim-args":
        print(" ".join(sim_args([int(a) for a in sys.argv[2:]])))
    elif len(sys.argv) == 4 and sys.argv[1] == "logger":
        check_logger(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "unplugged":
        check_books(sys.argv[2], [1])
    elif len(sys.argv) == 5 and sys.argv[1] == "window":
        check_window(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        print(__doc__)
        sys.exit(2)
